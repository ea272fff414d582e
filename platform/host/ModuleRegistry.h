// The native-module framework's registry: creates the modules of a generated module list with
// one application context, and serves the JavaScript side: function calls, constants, event
// listeners, and teardown.
//
//   host::ModuleRegistry registry({RadioEqModule::provider(), ...});
//   auto r = registry.call("RadioEq", "setEnabled", {true});     // r.ok() or r.error
//   registry.callAsync("ScreenBroadcast", "showPicker", {}, [](host::JsResult r) { ... });
//   auto sub = registry.addListener("ScreenBroadcast", "onBroadcastStarted", listener);
//   registry.removeListener(sub.value.asInteger().value());
//   registry.teardown();                                           // destroy hooks, then release
//
// Errors never cross into the JavaScript side as exceptions or crashes: an unknown module,
// function, constant or event, a wrong argument count or type, a call after teardown, or an
// exception escaping a body all come back as JsResult::error, prefixed "Module.name: ".
//
// Threads and ordering:
// - Calls, constants, listener changes and teardown may come from any thread; the registry's own
//   tables are locked. Bodies, getters and hooks run outside that lock, on the calling thread
//   (asynchronous functions with a queue: on that queue), so they may send events.
// - Like the JavaScript side, callers do not run two calls into one module at the same time and
//   stop calling before teardown; the registry does not serialise module code.
// - Observing hooks run one at a time, in the order of the listener changes that called for
//   them, on the thread of that change; when another thread is running hooks at that moment, it
//   runs this one too and the change returns at once. So hooks never overlap or come out of
//   order, and a listener may add or remove listeners even while a hook waits for its delivery.
//   Teardown waits for running hooks; it must not be called from a hook or a listener.
// - Events may be sent from any thread (e.g. a notification thread); listeners run on the sending
//   thread. A listener may still be called by a send that began before its removal returned.
// Ownership: the registry owns the modules and their definitions until teardown (or its
// destruction, which tears down first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/host/AppContext.h"
#include "platform/host/Module.h"
#include "platform/host/ModuleDefinition.h"

namespace kestrel::host {

// One entry of a generated module list: the module class's name and how to create it.
struct ModuleProvider {
  std::string className;
  std::function<std::shared_ptr<Module>(std::shared_ptr<AppContext>)> create;
};
using ModuleList = std::vector<ModuleProvider>;

// The list entry for a module class constructed from its application context.
template <class M>
ModuleProvider moduleProvider(std::string className) {
  return {std::move(className), [](std::shared_ptr<AppContext> context) -> std::shared_ptr<Module> {
            return std::make_shared<M>(std::move(context));
          }};
}

class ModuleRegistry {
 public:
  using Listener = std::function<void(const Value::Dictionary& body)>;
  using Completion = std::function<void(JsResult)>;

  // Creates every module of the list and reads its definition. A provider that gives no module,
  // or a module whose JavaScript name is already taken, is left out (see skippedModules()).
  explicit ModuleRegistry(const ModuleList& list,
                          std::shared_ptr<AppContext> context = std::make_shared<AppContext>());
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  const std::shared_ptr<AppContext>& appContext() const { return context_; }
  std::vector<std::string> moduleNames() const;
  // Class names of list entries that gave no module or a duplicate JavaScript name.
  std::vector<std::string> skippedModules() const;

  // A synchronous function.
  JsResult call(std::string_view module, std::string_view function, Value::Array args);
  // An asynchronous function; `completion` gets the result (see ModuleDefinition.h for where).
  // Errors found before the body runs reach the completion at once, on the calling thread.
  void callAsync(std::string_view module, std::string_view function, Value::Array args,
                 Completion completion);
  // A constant's current value, from its getter.
  JsResult constant(std::string_view module, std::string_view name);

  // Subscribes to an event the module declares; the result's value is the subscription id.
  JsResult addListener(std::string_view module, std::string_view event, Listener listener);
  // Ends a subscription; false when there is no such subscription.
  bool removeListener(std::int64_t id);

  // Runs every module's destroy hooks (list order), then releases the definitions and modules.
  // Later calls answer an error. Runs once; further calls do nothing.
  void teardown();

 private:
  struct State;
  void runPendingHooks();
  std::shared_ptr<AppContext> context_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrel::host
