/*
 * Builds and queries a module definition. The chained builder methods append to per-kind lists in
 * call order. The lookups scan those lists linearly and return the first match, so an earlier
 * entry shadows a later one with the same name. Also converts JavaScript numbers to 64-bit
 * integers and names a value's kind for error messages.
 */
#include "platform/host/ModuleDefinition.h"

#include <cmath>

namespace kestrel::host {

std::string describeKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return "a Boolean";
    case Value::Kind::integer:
    // Both numeric kinds read "a number", matching the single number type of the JavaScript side.
    case Value::Kind::real:
      return "a number";
    case Value::Kind::text:
      return "a string";
    case Value::Kind::data:
      return "binary data";
    case Value::Kind::date:
      return "a date";
    case Value::Kind::array:
      return "an array";
    case Value::Kind::dictionary:
      return "an object";
    case Value::Kind::object:
      return "a native object";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "an unknown value";
}

namespace detail {
std::optional<std::int64_t> Arg<std::int64_t>::from(const Value& v) {
  if (v.kind() == Value::Kind::integer) return v.asInteger();
  if (v.kind() != Value::Kind::real) return std::nullopt;
  // JavaScript numbers are doubles: an integral one within range is an integer.
  double d = *v.asReal();
  // -2^63 is exactly representable and valid, while 2^63 is out of range, hence < for the upper
  // bound. NaN fails both comparisons and is refused. Example: 3.0 gives 3, while 3.5 and 1e19
  // give null.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d)
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}
}  // namespace detail

ModuleDefinition& ModuleDefinition::constant(std::string name, std::function<Value()> getter) {
  constants_.push_back({std::move(name), std::move(getter)});
  return *this;
}

ModuleDefinition& ModuleDefinition::events(std::vector<std::string> names) {
  // Names are appended as given; duplicates are not checked.
  for (auto& n : names) events_.push_back(std::move(n));
  return *this;
}

ModuleDefinition& ModuleDefinition::onStartObserving(std::function<void()> hook,
                                                     std::optional<std::string> event) {
  // Hooks are kept with their optional event name, in the order they were added.
  startObserving_.push_back({std::move(event), std::move(hook)});
  return *this;
}

ModuleDefinition& ModuleDefinition::onStopObserving(std::function<void()> hook,
                                                    std::optional<std::string> event) {
  stopObserving_.push_back({std::move(event), std::move(hook)});
  return *this;
}

ModuleDefinition& ModuleDefinition::onDestroy(std::function<void()> hook) {
  destroy_.push_back(std::move(hook));
  return *this;
}

const FunctionDefinition* ModuleDefinition::findFunction(std::string_view name) const {
  // First match wins, so a duplicate name is found only at its first entry.
  for (auto& f : functions_)
    if (f.name == name) return &f;
  return nullptr;
}

const ConstantDefinition* ModuleDefinition::findConstant(std::string_view name) const {
  for (auto& c : constants_)
    if (c.name == name) return &c;
  return nullptr;
}

bool ModuleDefinition::declaresEvent(std::string_view name) const {
  for (auto& e : events_)
    if (e == name) return true;
  return false;
}

}  // namespace kestrel::host
