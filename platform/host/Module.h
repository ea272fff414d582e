// Base class of native modules: the units that the JavaScript side calls by name.
//
// A module is created by the registry (ModuleRegistry) from a generated module list, always
// owned by a std::shared_ptr, with the registry's application context. The registry then asks it
// once for its definition(): the module's JavaScript name, functions, constants, events and hooks
// (see ModuleDefinition.h). The closures of a definition hold the module strongly (capture
// strongSelf<T>()), so the module lives until the registry lets its definition go at teardown.
//
// Example, a module with a constant, an asynchronous function on the main queue, two events,
// observing hooks and a destroy hook:
//
//   class ScreenBroadcastModule : public host::Module {
//    public:
//     using Module::Module;
//     host::ModuleDefinition definition() override {
//       auto self = strongSelf<ScreenBroadcastModule>();
//       host::ModuleDefinition d("ScreenBroadcast");
//       d.constant("isSupported", [self] { return foundation::Value(self->supported()); })
//        .asyncFunction("showPicker", dispatch::mainQueue(), [self] { return self->showPicker(); })
//        .events({"onBroadcastStarted", "onBroadcastStopped"})
//        .onStartObserving([self] { self->observe(); })
//        .onStopObserving([self] { self->stopObserving(); })
//        .onDestroy([self] { self->tearDown(); });
//       return d;
//     }
//   };
//   ... later, from any thread: self->sendEvent("onBroadcastStarted");
//
// Threads: sendEvent() may be called from any thread; listeners run on the calling thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/foundation/Value.h"
#include "platform/host/AppContext.h"
#include "platform/host/ModuleDefinition.h"

namespace kestrel::host {

class Module : public std::enable_shared_from_this<Module> {
 public:
  explicit Module(std::shared_ptr<AppContext> appContext);
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Asked once by the registry, right after creation, on the registry's thread.
  virtual ModuleDefinition definition() = 0;

  const std::shared_ptr<AppContext>& appContext() const { return appContext_; }

  // Sends an event to this module's JavaScript-side listeners of `name` (declared with
  // ModuleDefinition::events). Dropped when nobody listens or the registry is gone.
  void sendEvent(std::string_view name, foundation::Value::Dictionary body = {}) const;

 protected:
  // This module as its own type, for the closures of its definition. Only valid once the module
  // is owned by a std::shared_ptr (always so inside definition()).
  template <class Self>
  std::shared_ptr<Self> strongSelf() {
    return std::static_pointer_cast<Self>(shared_from_this());
  }

 private:
  std::shared_ptr<AppContext> appContext_;
};

}  // namespace kestrel::host
