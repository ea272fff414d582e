/*
 * Implements Value's typed reads, dictionary lookup, equality and diagnostic rendering, each by
 * checking which alternative the variant holds. Numeric reads convert between integer and real;
 * the other reads return a pointer, or null or empty when the kind differs.
 */
#include "platform/foundation/Value.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/Object.h"

namespace kestrel::foundation {

Value::Value(std::shared_ptr<Object> o) {
  // A null pointer is stored as the null kind, not as an empty object.
  if (o) v_ = std::move(o);
}

std::optional<bool> Value::asBoolean() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // NaN has no integer value, so it reads as 0.
    if (std::isnan(*d)) return std::int64_t{0};
    // The bound is 2^63, one past INT64_MAX and exact as a double. Reals at or beyond it (e.g.
    // 1e19) saturate, because the cast below would be undefined out of range.
    if (*d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    // Truncates toward zero: 2.9 gives 2, and -2.9 gives -2.
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Value::asReal() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const std::string* Value::asText() const { return std::get_if<std::string>(&v_); }
const Value::Data* Value::asData() const { return std::get_if<Data>(&v_); }
const Date* Value::asDate() const { return std::get_if<Date>(&v_); }
const Value::Array* Value::asArray() const { return std::get_if<Array>(&v_); }
const Value::Dictionary* Value::asDictionary() const { return std::get_if<Dictionary>(&v_); }

std::shared_ptr<Object> Value::asObject() const {
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return *o;
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  auto* d = asDictionary();
  if (!d) return nullptr;
  // The transparent std::less<> comparator lets a string_view key be looked up without building a
  // std::string.
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

namespace {
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string Value::describe() const {
  // kind() is the variant index, so this relies on Kind listing the alternatives in the variant's
  // order.
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return *asBoolean() ? "true" : "false";
    case Kind::integer: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::real: {
      char buf[32];
      // 17 significant digits are enough to round-trip any double.
      std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v_));
      return buf;
    }
    case Kind::text: return quoted(*asText());
    case Kind::data: return "<" + std::to_string(asData()->size()) + " bytes>";
    case Kind::date: return "<date " + std::to_string(asDate()->secondsSinceReferenceDate) + ">";
    case Kind::array: {
      std::string out = "[";
      // out.size() > 1 means an element already follows the opening bracket, so a separator is
      // needed.
      for (const auto& v : *asArray()) out += (out.size() > 1 ? ", " : "") + v.describe();
      return out + "]";
    }
    case Kind::dictionary: {
      std::string out = "{";
      for (const auto& [k, v] : *asDictionary())
        out += (out.size() > 1 ? ", " : "") + quoted(k) + ": " + v.describe();
      return out + "}";
    }
    case Kind::object: return "<" + asObject()->objectClass().name() + ">";
  }
  return "?";
}

}  // namespace kestrel::foundation
