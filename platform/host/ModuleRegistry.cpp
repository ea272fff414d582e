/*
 * Creates the listed modules, keeps them with their definitions in one locked State, and answers
 * the JavaScript side's calls against it. Each public call looks up the module's Entry under the
 * mutex, copies out the definition's shared pointer, unlocks, and only then runs module code
 * through guarded(), so bodies may call back into the registry or send events. Listener changes
 * queue observing hooks under the lock, and runPendingHooks() drains that queue afterwards.
 * teardown() marks the state torn down, empties every table and runs destroy hooks. Events reach
 * deliver() through the handler installed on the AppContext, which holds the State only weakly.
 */
#include "platform/host/ModuleRegistry.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/Queue.h"

namespace kestrel::host {

namespace {

// One created module. It sits in entries (list order), byName and byModule, and every Subscription
// to it holds it too.
struct Entry {
  std::string className;
  std::shared_ptr<Module> module;
  // Declared after the module so that it goes first: the closures hold the module.
  std::shared_ptr<const ModuleDefinition> definition;
};

struct Subscription {
  std::shared_ptr<Entry> entry;
  std::string event;
  // Held by shared pointer so that deliver() can copy it out and call it after unlocking, even if
  // the subscription is removed meanwhile.
  std::shared_ptr<const ModuleRegistry::Listener> listener;
};

// Runs module code so that nothing it throws reaches the JavaScript side.
JsResult guarded(const std::string& qualified, const std::function<JsResult()>& run) {
  JsResult result;
  try {
    result = run();
  } catch (const std::exception& e) {
    result = JsResult::failure(e.what());
  } catch (...) {
    result = JsResult::failure("unknown native error");
  }
  // Every failure, whether returned or thrown, gets the "Module.name: " prefix. For example, a
  // string passed for a bool parameter reads "RadioEq.setEnabled: argument 1 must be a Boolean,
  // got a string".
  if (!result.ok()) result.error = qualified + ": " + result.error;
  return result;
}

void runHook(const std::function<void()>& hook) {
  // Calling an empty std::function would throw, so a hook that was never set is skipped.
  if (!hook) return;
  try {
    hook();
  } catch (...) {
    // A hook has no caller to report to; the module keeps going.
  }
}

std::string qualify(std::string_view module, std::string_view name) {
  return std::string(module) + "." + std::string(name);
}

}  // namespace

struct ModuleRegistry::State {
  mutable std::mutex mutex;  // guards everything below
  // Observing hooks run one at a time, in the order their listener changes happened, by
  // whichever caller finds nobody else running them. Nobody waits on another caller's hook while
  // holding anything: a stop hook may wait for a notification whose listener adds a listener.
  std::deque<std::function<void()>> hooks;
  // True while some caller is draining hooks. Other callers only enqueue and return.
  bool runningHooks = false;
  // Signalled when a drain ends; teardown() waits on it.
  std::condition_variable hooksDone;
  // Set once by teardown(). Every lookup checks it first, so later calls get a teardown message
  // rather than "unknown native module".
  bool tornDown = false;
  std::vector<std::shared_ptr<Entry>> entries;
  // std::less<> lets find() look up a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> byName;
  // Keyed by module address, because the event handler identifies a sender only by its Module
  // reference.
  std::map<const Module*, std::shared_ptr<Entry>> byModule;
  std::map<std::int64_t, Subscription> subscriptions;
  // Ids start at 1 and only grow, so no id is reused and 0 is never issued.
  std::int64_t nextId = 1;
  std::vector<std::string> skipped;

  std::shared_ptr<Entry> find(std::string_view name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  }

  // Listener counts of one module: in total, and of one event.
  std::pair<int, int> counts(const Entry* entry, std::string_view event) const {
    int total = 0, ofEvent = 0;
    for (auto& [id, s] : subscriptions) {
      if (s.entry.get() != entry) continue;
      ++total;
      if (s.event == event) ++ofEvent;
    }
    return {total, ofEvent};
  }

  // Copies the matching listeners under the lock and calls them after unlocking, so a listener may
  // add or remove listeners. A sender that was skipped, or that is gone after teardown, finds no
  // entry and nothing is delivered.
  void deliver(const Module& sender, std::string_view event, const Value::Dictionary& body) {
    std::vector<std::shared_ptr<const Listener>> targets;
    {
      std::lock_guard lock(mutex);
      auto it = byModule.find(&sender);
      if (it == byModule.end()) return;
      for (auto& [id, s] : subscriptions)
        if (s.entry == it->second && s.event == event) targets.push_back(s.listener);
    }
    for (auto& listener : targets) (*listener)(body);
  }
};

// A provider with no create function, a create or definition() that throws, or a JavaScript name
// already taken leaves its entry out; the first module to claim a name keeps it. The Module of a
// skipped entry is released when the entry goes out of scope.
ModuleRegistry::ModuleRegistry(const ModuleList& list, std::shared_ptr<AppContext> context)
    : context_(context ? std::move(context) : std::make_shared<AppContext>()),
      state_(std::make_shared<State>()) {
  for (const auto& provider : list) {
    auto entry = std::make_shared<Entry>();
    entry->className = provider.className;
    try {
      entry->module = provider.create ? provider.create(context_) : nullptr;
      if (entry->module)
        entry->definition = std::make_shared<const ModuleDefinition>(entry->module->definition());
    } catch (...) {
      entry->module = nullptr;
    }
    if (!entry->module || !entry->definition || state_->find(entry->definition->name())) {
      state_->skipped.push_back(provider.className);
      continue;
    }
    state_->entries.push_back(entry);
    state_->byName.emplace(entry->definition->name(), entry);
    state_->byModule.emplace(entry->module.get(), entry);
  }
  // A weak reference, so the handler keeps no State alive; a send after the State is gone does
  // nothing.
  std::weak_ptr<State> weak = state_;
  context_->setEventHandler(
      [weak](const Module& sender, std::string_view event, const Value::Dictionary& body) {
        if (auto state = weak.lock()) state->deliver(sender, event, body);
      });
}

ModuleRegistry::~ModuleRegistry() { teardown(); }

std::vector<std::string> ModuleRegistry::moduleNames() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (auto& e : state_->entries) names.push_back(e->definition->name());
  return names;
}

std::vector<std::string> ModuleRegistry::skippedModules() const {
  std::lock_guard lock(state_->mutex);
  return state_->skipped;
}

JsResult ModuleRegistry::call(std::string_view module, std::string_view function,
                              Value::Array args) {
  std::shared_ptr<const ModuleDefinition> definition;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tornDown)
      return JsResult::failure(qualify(module, function) + ": the native modules were torn down");
    auto entry = state_->find(module);
    if (!entry) return JsResult::failure("unknown native module \"" + std::string(module) + "\"");
    // Copying the pointer keeps the definition, and so fn, valid while the body runs, even if
    // teardown empties the tables meanwhile.
    definition = entry->definition;
  }
  const FunctionDefinition* fn = definition->findFunction(function);
  if (!fn) return JsResult::failure(qualify(module, function) + ": no such function");
  if (fn->isAsync)
    return JsResult::failure(qualify(module, function) +
                             ": asynchronous function, call it asynchronously");
  return guarded(qualify(module, function), [&] { return fn->body(args); });
}

void ModuleRegistry::callAsync(std::string_view module, std::string_view function,
                               Value::Array args, Completion completion) {
  // Accepts a null completion. It is used only for results that are ready before any body is
  // scheduled.
  auto finish = [&completion](JsResult r) {
    if (completion) completion(std::move(r));
  };
  std::shared_ptr<const ModuleDefinition> definition;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tornDown)
      return finish(
          JsResult::failure(qualify(module, function) + ": the native modules were torn down"));
    auto entry = state_->find(module);
    if (!entry)
      return finish(JsResult::failure("unknown native module \"" + std::string(module) + "\""));
    definition = entry->definition;
  }
  const FunctionDefinition* fn = definition->findFunction(function);
  if (!fn || !fn->isAsync)
    return finish(JsResult::failure(qualify(module, function) + ": no such asynchronous function"));
  // On a wrong count the wrapped body returns the count error without running module code. This
  // reports, e.g., "Mod.f: expected 1 argument, got 0" on the calling thread, not on the queue.
  if (args.size() != fn->arity)  // reported at once, before any queue hop
    return finish(guarded(qualify(module, function), [&] { return fn->body(args); }));
  std::string qualified = qualify(module, function);
  // The closure owns the arguments, the completion and a copy of the definition pointer. The last
  // keeps fn alive until the queue runs it, possibly after teardown.
  auto run = [definition, fn, args = std::move(args), completion = std::move(completion),
              qualified = std::move(qualified)]() {
    JsResult r = guarded(qualified, [&] { return fn->body(args); });
    if (completion) completion(std::move(r));
  };
  if (fn->queue)
    fn->queue->async(std::move(run));
  else
    run();
}

JsResult ModuleRegistry::constant(std::string_view module, std::string_view name) {
  std::shared_ptr<const ModuleDefinition> definition;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tornDown)
      return JsResult::failure(qualify(module, name) + ": the native modules were torn down");
    auto entry = state_->find(module);
    if (!entry) return JsResult::failure("unknown native module \"" + std::string(module) + "\"");
    definition = entry->definition;
  }
  const ConstantDefinition* c = definition->findConstant(name);
  if (!c) return JsResult::failure(qualify(module, name) + ": no such constant");
  // A constant without a getter reads as an empty Value.
  return guarded(qualify(module, name),
                 [&] { return JsResult::success(c->getter ? c->getter() : Value{}); });
}

JsResult ModuleRegistry::addListener(std::string_view module, std::string_view event,
                                     Listener listener) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tornDown)
      return JsResult::failure(qualify(module, event) + ": the native modules were torn down");
    auto entry = state_->find(module);
    if (!entry) return JsResult::failure("unknown native module \"" + std::string(module) + "\"");
    if (!entry->definition->declaresEvent(event))
      return JsResult::failure(qualify(module, event) + ": no such event");
    if (!listener) return JsResult::failure(qualify(module, event) + ": no listener given");
    // Counts taken before the insert decide which start hooks are due. Example: with one listener
    // on "a" and none on "b", adding one on "b" gives before 1 and beforeOfEvent 0, so only the
    // hooks for "b" are queued, not the module-wide ones.
    auto [before, beforeOfEvent] = state_->counts(entry.get(), event);
    id = state_->nextId++;
    state_->subscriptions.emplace(
        id, Subscription{entry, std::string(event),
                         std::make_shared<const Listener>(std::move(listener))});
    // Hooks are queued while still under the lock, so their order matches the order of listener
    // changes. They run after the lock is released.
    for (auto& hook : entry->definition->startObservingHooks()) {
      if ((!hook.event && before == 0) || (hook.event && *hook.event == event && beforeOfEvent == 0))
        state_->hooks.push_back(hook.run);
    }
  }
  runPendingHooks();
  return JsResult::success(Value(id));
}

bool ModuleRegistry::removeListener(std::int64_t id) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->subscriptions.find(id);
    if (it == state_->subscriptions.end()) return false;
    auto entry = it->second.entry;
    // Moved out before the erase, because erasing destroys the subscription.
    std::string event = std::move(it->second.event);
    state_->subscriptions.erase(it);
    // Counts taken after the erase: a hook for this event is due when afterOfEvent reaches 0, and
    // a module-wide hook when after reaches 0.
    auto [after, afterOfEvent] = state_->counts(entry.get(), event);
    for (auto& hook : entry->definition->stopObservingHooks()) {
      if ((hook.event && *hook.event == event && afterOfEvent == 0) || (!hook.event && after == 0))
        state_->hooks.push_back(hook.run);
    }
  }
  runPendingHooks();
  return true;
}

void ModuleRegistry::runPendingHooks() {
  std::unique_lock lock(state_->mutex);
  if (state_->runningHooks) return;  // the caller running them takes ours too, in order
  state_->runningHooks = true;
  while (!state_->hooks.empty()) {
    auto hook = std::move(state_->hooks.front());
    state_->hooks.pop_front();
    // The lock is dropped around each hook, so the hook can change listeners. Hooks queued by such
    // a change land at the back of this queue and run in this same loop.
    lock.unlock();
    runHook(hook);
    lock.lock();
  }
  // Cleared only when the queue is empty under the lock. A caller that enqueues after this point
  // finds the flag false and drains the queue itself, so no queued hook is left without a runner.
  state_->runningHooks = false;
  state_->hooksDone.notify_all();
}

void ModuleRegistry::teardown() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    // Observing hooks still running finish before the destroy hooks.
    std::unique_lock lock(state_->mutex);
    state_->hooksDone.wait(lock, [&] { return !state_->runningHooks; });
    // A second teardown returns here. Because of the wait above, destroy hooks never overlap an
    // observing hook.
    if (state_->tornDown) return;
    state_->tornDown = true;
    // Hooks queued but not yet taken by a drainer are dropped without running.
    state_->hooks.clear();
    entries = std::move(state_->entries);
    // A moved-from vector is in an unspecified state, so it is emptied explicitly.
    state_->entries.clear();
    state_->byName.clear();
    state_->byModule.clear();
    state_->subscriptions.clear();
  }
  // Even before this line, deliver() finds no sender in the emptied byModule and drops the event.
  context_->setEventHandler({});
  // Runs outside the lock, in list order. runHook catches exceptions, so one failing hook does not
  // stop the rest.
  for (auto& entry : entries)
    for (auto& hook : entry->definition->destroyHooks()) runHook(hook);
  // Definitions go before their modules (Entry's member order), releasing the closures' hold.
  entries.clear();
}

}  // namespace kestrel::host
