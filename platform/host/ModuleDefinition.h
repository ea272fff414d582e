// A native module's definition: what the JavaScript side sees of the module, and the closures
// that the registry runs for it. Built by the module in Module::definition():
//
//   ModuleDefinition d("RadioEq");
//   d.function("setEnabled", [self](bool enabled) { self->setEnabled(enabled); })
//    .onDestroy([self] { self->detach(); });
//
// Functions are plain callables; their parameter types are the JavaScript argument types, checked
// at every call (count and type) before the body runs. Parameter types: bool (a Boolean),
// double (a number), std::int64_t (an integral number), std::string (a string),
// Value::Dictionary (an object), Value::Array (an array), Value (anything), and std::optional of
// these (also null). A body returns void (JavaScript gets undefined), anything a Value is made
// from, or a JsResult (to reject with a message).
//
// Asynchronous functions deliver their result to a JavaScript-side completion (the promise). With
// a queue, the body and the completion run on that queue (e.g. dispatch::mainQueue()); without
// one, both run on the calling thread before callAsync returns. A queue passed by reference must
// outlive the registry (the main queue does).
//
// Observing hooks: onStartObserving runs when the module's first listener is added, or, given an
// event name, when that event's first listener is added; onStopObserving when the module's (or
// that event's) last listener is removed. Destroy hooks run once at the registry's teardown.
// Hooks and constant getters run on the thread that made the call that triggers them.
//
// The definition is a plain value; the registry keeps it (and so the closures and whatever they
// hold) until teardown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

namespace kestrel::dispatch {
class Queue;
}

namespace kestrel::host {

using foundation::Value;

// What the JavaScript caller gets back: a value, or an error message (a thrown error or a
// rejected promise on that side).
struct JsResult {
  Value value;
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
  static JsResult success(Value v = {}) { return {std::move(v), {}}; }
  static JsResult failure(std::string message) { return {{}, std::move(message)}; }
};

// "a string", "a number", ... : how an argument's kind reads in an error message.
std::string describeKind(const Value& v);

namespace detail {

template <class T>
struct Arg;

template <>
struct Arg<bool> {
  static std::string name() { return "a Boolean"; }
  static std::optional<bool> from(const Value& v) { return v.asBoolean(); }
};
template <>
struct Arg<double> {
  static std::string name() { return "a number"; }
  static std::optional<double> from(const Value& v) {
    return v.isNumber() ? v.asReal() : std::nullopt;
  }
};
template <>
struct Arg<std::int64_t> {
  static std::string name() { return "an integer"; }
  static std::optional<std::int64_t> from(const Value& v);
};
template <>
struct Arg<std::string> {
  static std::string name() { return "a string"; }
  static std::optional<std::string> from(const Value& v) {
    return v.asText() ? std::optional<std::string>(*v.asText()) : std::nullopt;
  }
};
template <>
struct Arg<Value::Dictionary> {
  static std::string name() { return "an object"; }
  static std::optional<Value::Dictionary> from(const Value& v) {
    return v.asDictionary() ? std::optional<Value::Dictionary>(*v.asDictionary()) : std::nullopt;
  }
};
template <>
struct Arg<Value::Array> {
  static std::string name() { return "an array"; }
  static std::optional<Value::Array> from(const Value& v) {
    return v.asArray() ? std::optional<Value::Array>(*v.asArray()) : std::nullopt;
  }
};
template <>
struct Arg<Value> {
  static std::string name() { return "any value"; }
  static std::optional<Value> from(const Value& v) { return v; }
};
template <class T>
struct Arg<std::optional<T>> {
  static std::string name() { return Arg<T>::name() + " or null"; }
  static std::optional<std::optional<T>> from(const Value& v) {
    if (v.isNull()) return std::optional<T>{};
    auto inner = Arg<T>::from(v);
    if (!inner) return std::nullopt;
    return std::optional<T>(std::move(*inner));
  }
};

template <class F>
struct Signature : Signature<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

// Checks the arguments against the body's parameter types, then runs the body.
using Body = std::function<JsResult(std::span<const Value>)>;

template <class F, class R, class... A, std::size_t... I>
JsResult invoke(F& f, std::span<const Value> args, std::tuple<A...>*, std::index_sequence<I...>) {
  std::tuple<decltype(Arg<A>::from(args[I]))...> converted{Arg<A>::from(args[I])...};
  std::string error;
  auto check = [&](bool ok, std::size_t index, std::string expected) {
    if (ok || !error.empty()) return;
    error = "argument " + std::to_string(index + 1) + " must be " + expected + ", got " +
            describeKind(args[index]);
  };
  (check(std::get<I>(converted).has_value(), I, Arg<A>::name()), ...);
  (void)check;  // no parameters, nothing to check
  if (!error.empty()) return JsResult::failure(std::move(error));
  if constexpr (std::is_void_v<R>) {
    f(std::move(*std::get<I>(converted))...);
    return JsResult::success();
  } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, JsResult>) {
    return f(std::move(*std::get<I>(converted))...);
  } else {
    return JsResult::success(Value(f(std::move(*std::get<I>(converted))...)));
  }
}

template <class F>
Body wrap(F f, std::size_t& arity) {
  using Sig = Signature<F>;
  using Args = typename Sig::Args;
  arity = std::tuple_size_v<Args>;
  return [f = std::move(f)](std::span<const Value> args) mutable {
    constexpr std::size_t n = std::tuple_size_v<Args>;
    if (args.size() != n)
      return JsResult::failure("expected " + std::to_string(n) +
                               (n == 1 ? " argument" : " arguments") + ", got " +
                               std::to_string(args.size()));
    return invoke<F, typename Sig::Result>(f, args, static_cast<Args*>(nullptr),
                                           std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
}

}  // namespace detail

struct FunctionDefinition {
  std::string name;
  std::size_t arity = 0;
  bool isAsync = false;
  std::shared_ptr<dispatch::Queue> queue;  // asynchronous functions only; null: caller's thread
  detail::Body body;                       // checks the arguments, then runs the module's code
};

struct ConstantDefinition {
  std::string name;
  std::function<Value()> getter;
};

struct HookDefinition {
  std::optional<std::string> event;  // observing hooks: null means any event of the module
  std::function<void()> run;
};

class ModuleDefinition {
 public:
  explicit ModuleDefinition(std::string name) : name_(std::move(name)) {}

  // A synchronous function: runs on the calling thread, its result returned to the caller.
  template <class F>
  ModuleDefinition& function(std::string name, F body) {
    FunctionDefinition fn{std::move(name), 0, false, nullptr, {}};
    fn.body = detail::wrap(std::move(body), fn.arity);
    functions_.push_back(std::move(fn));
    return *this;
  }
  // An asynchronous function whose body runs on the calling thread.
  template <class F>
  ModuleDefinition& asyncFunction(std::string name, F body) {
    return addAsync(std::move(name), nullptr, std::move(body));
  }
  // An asynchronous function whose body runs on `queue` (which must outlive the registry).
  template <class F>
  ModuleDefinition& asyncFunction(std::string name, dispatch::Queue& queue, F body) {
    return addAsync(std::move(name), std::shared_ptr<dispatch::Queue>(&queue, [](auto*) {}),
                    std::move(body));
  }
  template <class F>
  ModuleDefinition& asyncFunction(std::string name, std::shared_ptr<dispatch::Queue> queue,
                                  F body) {
    return addAsync(std::move(name), std::move(queue), std::move(body));
  }

  ModuleDefinition& constant(std::string name, std::function<Value()> getter);
  ModuleDefinition& events(std::vector<std::string> names);
  ModuleDefinition& onStartObserving(std::function<void()> hook,
                                     std::optional<std::string> event = {});
  ModuleDefinition& onStopObserving(std::function<void()> hook,
                                    std::optional<std::string> event = {});
  ModuleDefinition& onDestroy(std::function<void()> hook);

  const std::string& name() const { return name_; }
  const FunctionDefinition* findFunction(std::string_view name) const;
  const ConstantDefinition* findConstant(std::string_view name) const;
  bool declaresEvent(std::string_view name) const;
  const std::vector<FunctionDefinition>& functions() const { return functions_; }
  const std::vector<ConstantDefinition>& constants() const { return constants_; }
  const std::vector<std::string>& eventNames() const { return events_; }
  const std::vector<HookDefinition>& startObservingHooks() const { return startObserving_; }
  const std::vector<HookDefinition>& stopObservingHooks() const { return stopObserving_; }
  const std::vector<std::function<void()>>& destroyHooks() const { return destroy_; }

 private:
  template <class F>
  ModuleDefinition& addAsync(std::string name, std::shared_ptr<dispatch::Queue> queue, F body) {
    FunctionDefinition fn{std::move(name), 0, true, std::move(queue), {}};
    fn.body = detail::wrap(std::move(body), fn.arity);
    functions_.push_back(std::move(fn));
    return *this;
  }

  std::string name_;
  std::vector<FunctionDefinition> functions_;
  std::vector<ConstantDefinition> constants_;
  std::vector<std::string> events_;
  std::vector<HookDefinition> startObserving_;
  std::vector<HookDefinition> stopObserving_;
  std::vector<std::function<void()>> destroy_;
};

}  // namespace kestrel::host
