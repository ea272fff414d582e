// The application context that the native-module framework hands to every module it creates.
// It carries what a module needs of the host; for now the route by which a module's events reach
// the JavaScript-side listeners.
//
// Threads: every member may be called from any thread. emit() calls the event handler on the
// calling thread, outside the context's lock, so a handler may call back into the context.
// Ownership: modules hold their context by std::shared_ptr; the registry that owns the modules
// installs the handler at creation and clears it at teardown, after which emit() drops events.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/foundation/Value.h"

namespace kestrel::host {

class Module;

class AppContext {
 public:
  using EventHandler = std::function<void(const Module& sender, std::string_view event,
                                          const foundation::Value::Dictionary& body)>;

  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Installs (or, with an empty handler, removes) the route for events.
  void setEventHandler(EventHandler handler);
  // Hands one event to the route; false when there is none.
  bool emit(const Module& sender, std::string_view event,
            const foundation::Value::Dictionary& body) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const EventHandler> handler_;  // guarded by mutex_
};

}  // namespace kestrel::host
