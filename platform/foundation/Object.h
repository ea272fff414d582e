// The small object runtime: classes registered by name, selectors answered by name, key-value
// lookup. It exists only where the system looks things up at run time (a class by name, whether
// an object answers a call); ordinary C++ calls are used everywhere else.
//
// Threads: registration normally happens at start-up; lookups may come from any thread and are
// guarded by the registry's lock. A Class is never destroyed once registered, so a Class pointer
// stays valid for the process's life.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace kestrel::foundation {

class Object;

// A selector's body. `self` is the receiver, or null for a class-level selector.
using Method = std::function<Value(Object* self, std::span<const Value> args)>;

class Class {
 public:
  Class(std::string name, const Class* superclass) : name_(std::move(name)), super_(superclass) {}
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  const std::string& name() const { return name_; }
  const Class* superclass() const { return super_; }
  bool isSubclassOf(const Class& other) const;  // true for the class itself too

  // Selectors answered by the class's instances, and by the class itself.
  void addMethod(std::string selector, Method method);
  void addClassMethod(std::string selector, Method method);
  bool instancesRespondTo(std::string_view selector) const;
  bool respondsTo(std::string_view selector) const;  // class-level
  // Calls a class-level selector; null when the class does not answer it.
  Value perform(std::string_view selector, std::span<const Value> args = {}) const;
  const Method* instanceMethod(std::string_view selector) const;

  // A typed implementation, for selectors whose result is no Value (a raw sample pointer, say).
  // `Fn` is the plain function type, e.g. float*(Object&, std::int64_t).
  template <class Fn>
  void addImplementation(std::string selector, std::function<Fn> fn) {
    std::lock_guard lock(mutex_);
    typed_[std::move(selector)] = std::move(fn);
  }
  // The implementation this class (or a superclass) gives, or null.
  template <class Fn>
  std::function<Fn> implementation(std::string_view selector) const {
    for (const Class* c = this; c; c = c->super_) {
      std::lock_guard lock(c->mutex_);
      auto it = c->typed_.find(selector);
      if (it == c->typed_.end()) continue;
      if (auto* fn = std::any_cast<std::function<Fn>>(&it->second)) return *fn;
      return {};
    }
    return {};
  }

  // Makes an instance of a class registered with a factory (principal classes, app delegates).
  std::shared_ptr<Object> instantiate() const;
  void setFactory(std::function<std::shared_ptr<Object>()> factory);

 private:
  const Method* findIn(const std::map<std::string, Method, std::less<>> Class::*table,
                       std::string_view selector) const;

  std::string name_;
  const Class* super_;
  mutable std::mutex mutex_;
  std::map<std::string, Method, std::less<>> methods_;
  std::map<std::string, Method, std::less<>> classMethods_;
  std::map<std::string, std::any, std::less<>> typed_;
  std::function<std::shared_ptr<Object>()> factory_;
};

// Process-wide class registry.
class Runtime {
 public:
  // The root class, "NSObject".
  static Class& rootClass();
  // Registers a class (or returns the one already registered under that name). A null
  // superclass means the root class.
  static Class& registerClass(std::string_view name, const Class* superclass = nullptr);
  // NSClassFromString: the class registered under the name, or null.
  static const Class* classNamed(std::string_view name);
  // Removes a class; for tests that model an absent platform facility.
  static void unregisterClass(std::string_view name);
};

// The root object. Reference-counted objects with identity derive from it and are held by
// std::shared_ptr.
class Object : public std::enable_shared_from_this<Object> {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  // The object's runtime class; the root class unless a subclass says otherwise.
  virtual const Class& objectClass() const { return Runtime::rootClass(); }
  bool isKindOf(const Class& cls) const { return objectClass().isSubclassOf(cls); }

  bool respondsToSelector(std::string_view selector) const;
  // Calls a selector the object's class answers; null when it does not.
  Value perform(std::string_view selector, std::span<const Value> args = {});
  // Key-value lookup: the value under the key, or null when there is none.
  virtual Value valueForKey(std::string_view key) const;
};

}  // namespace kestrel::foundation
