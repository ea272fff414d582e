/*
 * Implements selector lookup and the class registry. Each Class guards its own tables with its own
 * mutex; lookups walk the superclass chain and lock one class at a time, so a subclass's entry
 * hides a superclass's entry of the same name. The registry is a function-local static map under a
 * single mutex. rootClass lazily creates "NSObject" in it, registerClass uses that root when no
 * superclass is given, and removed classes move to a retired list.
 */
#include "platform/foundation/Object.h"

namespace kestrel::foundation {

bool Class::isSubclassOf(const Class& other) const {
  // Identity is by address, and the walk ends at the root, whose superclass is null.
  for (const Class* c = this; c; c = c->super_)
    if (c == &other) return true;
  return false;
}

void Class::addMethod(std::string selector, Method method) {
  std::lock_guard lock(mutex_);
  // Adding a selector again replaces the earlier method.
  methods_[std::move(selector)] = std::move(method);
}

void Class::addClassMethod(std::string selector, Method method) {
  std::lock_guard lock(mutex_);
  classMethods_[std::move(selector)] = std::move(method);
}

// The table is a pointer to member, so one walk serves both the instance table and the class-level
// table.
const Method* Class::findIn(const std::map<std::string, Method, std::less<>> Class::*table,
                            std::string_view selector) const {
  for (const Class* c = this; c; c = c->super_) {
    std::lock_guard lock(c->mutex_);
    auto& t = c->*table;
    auto it = t.find(selector);
    // Map nodes are stable and classes are never destroyed, so the pointer outlives the lock.
    if (it != t.end()) return &it->second;
  }
  return nullptr;
}

const Method* Class::instanceMethod(std::string_view selector) const {
  return findIn(&Class::methods_, selector);
}

bool Class::instancesRespondTo(std::string_view selector) const {
  return instanceMethod(selector) != nullptr;
}

bool Class::respondsTo(std::string_view selector) const {
  return findIn(&Class::classMethods_, selector) != nullptr;
}

Value Class::perform(std::string_view selector, std::span<const Value> args) const {
  const Method* m = findIn(&Class::classMethods_, selector);
  return m ? (*m)(nullptr, args) : Value{};
}

std::shared_ptr<Object> Class::instantiate() const {
  // The factory is copied under the lock and called after it is released, so a factory that calls
  // back into this class does not block on its non-recursive mutex.
  std::function<std::shared_ptr<Object>()> factory;
  {
    std::lock_guard lock(mutex_);
    factory = factory_;
  }
  return factory ? factory() : nullptr;
}

void Class::setFactory(std::function<std::shared_ptr<Object>()> factory) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
}

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Class>, std::less<>> classes;
  // Unregistered classes stay alive: pointers handed out earlier must stay valid.
  std::vector<std::unique_ptr<Class>> retired;
};

Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

Class& Runtime::rootClass() {
  // The static initializer runs once even under concurrent first calls; the slot test keeps an
  // "NSObject" entry that was already present.
  static Class& root = []() -> Class& {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.classes["NSObject"];
    if (!slot) slot = std::make_unique<Class>("NSObject", nullptr);
    return *slot;
  }();
  return root;
}

Class& Runtime::registerClass(std::string_view name, const Class* superclass) {
  // The root is resolved before the registry lock is taken, because rootClass takes that same lock
  // on first use.
  const Class* super = superclass ? superclass : &rootClass();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(name);
  // A name already registered returns the existing class unchanged, and the superclass passed here
  // is ignored.
  if (it != r.classes.end()) return *it->second;
  auto& slot = r.classes[std::string(name)];
  slot = std::make_unique<Class>(std::string(name), super);
  return *slot;
}

const Class* Runtime::classNamed(std::string_view name) {
  // Makes sure "NSObject" exists, so looking it up by name succeeds even before any registration.
  rootClass();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second.get();
}

void Runtime::unregisterClass(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(name);
  // Unknown names are ignored, and the root is never removed, because rootClass keeps a reference
  // to it and every default superclass points to it.
  if (it == r.classes.end() || it->first == "NSObject") return;
  // A later registerClass under the same name makes a new Class, while pointers handed out earlier
  // still reach this retired one.
  r.retired.push_back(std::move(it->second));
  r.classes.erase(it);
}

bool Object::respondsToSelector(std::string_view selector) const {
  return objectClass().instancesRespondTo(selector);
}

Value Object::perform(std::string_view selector, std::span<const Value> args) {
  const Method* m = objectClass().instanceMethod(selector);
  // The receiver is passed as self; when no class in the chain answers, the result is a default
  // Value.
  return m ? (*m)(this, args) : Value{};
}

// The base class has no keys, so every key yields an empty Value unless a subclass overrides this.
Value Object::valueForKey(std::string_view) const { return {}; }

}  // namespace kestrel::foundation
