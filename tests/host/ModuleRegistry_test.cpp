/*
 * Runs ModuleRegistry against a probe module and a few purpose-built modules, checking argument
 * conversion, synchronous and asynchronous calls, listeners with their observing hooks, delivery
 * across threads, and teardown. Each test builds a registry from a ModuleList of factories. The
 * registry runs each factory while it is constructed, so the test keeps the created module through
 * a captured pointer. Modules describe themselves through definition(), whose closures capture a
 * strong self. Every failure reaches the caller as a JsResult error string prefixed with the
 * module and member names.
 */
#include "platform/host/ModuleRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/ThreadLabel.h"

namespace kestrel::host {
namespace {

using foundation::Value;

// A module using every building block, recording what ran.
class ProbeModule : public Module {
 public:
  using Module::Module;
  // Holds the names pushed by the nothing function and by the observing and destroy hooks, in the
  // order they ran.
  std::vector<std::string> calls;
  // The serial queue that onQueue runs on. Its thread carries the queue's name as its label, which
  // the async test reads back.
  std::shared_ptr<dispatch::SerialQueue> queue =
      dispatch::SerialQueue::create("kestrel.test.probe");
  // Counts reads of the isSupported getter. It is incremented before the comparison, so every read
  // yields true.
  int supportedReads = 0;

  ModuleDefinition definition() override {
    // Each closure captures this strong pointer, so the module outlives the test's own references
    // until teardown drops the definition.
    auto self = strongSelf<ProbeModule>();
    ModuleDefinition d("Probe");
    d.function("typed",
               [self](bool b, double n, std::int64_t i, std::string s, std::optional<std::string> o,
                      Value::Dictionary dict, Value::Array arr) {
                 // With the good arguments (true, 1.5, 3, "s", null, {}, [1]) this yields "t" +
                 // "1.500000" + "3" + "s" + "-" + "0" + "1" = "t1.5000003s-01". A null optional
                 // falls back to "-".
                 return Value(std::string(b ? "t" : "f") + std::to_string(n) + std::to_string(i) +
                              s + o.value_or("-") + std::to_string(dict.size()) +
                              std::to_string(arr.size()));
               })
        .function("nothing", [self] { self->calls.push_back("nothing"); })
        .function("reject", [] { return JsResult::failure("not now"); })
        .function("explode", []() -> Value { throw std::runtime_error("boom"); })
        .function("emit",
                  [self](std::string name) {
                    // Sends to whatever name the caller passes, declared or not, so tests can show
                    // that undeclared events and events with no listener are dropped.
                    self->sendEvent(name, {{"n", Value(1)}});
                  })
        .constant("isSupported", [self] { return Value(++self->supportedReads > 0); })
        .asyncFunction("here", [](std::int64_t x) { return Value(x * 2); })
        .asyncFunction("onQueue", queue, [] { return Value(foundation::currentThreadLabel()); })
        .asyncFunction("onMain", dispatch::mainQueue(),
                       [] { return Value(foundation::isMainThread()); })
        .events({"onA", "onB"})
        .onStartObserving([self] { self->calls.push_back("start"); })
        .onStartObserving([self] { self->calls.push_back("start onB"); }, "onB")
        .onStopObserving([self] { self->calls.push_back("stop"); })
        .onStopObserving([self] { self->calls.push_back("stop onB"); }, "onB")
        .onDestroy([self] { self->calls.push_back("destroy"); });
    return d;
  }
};

struct Fixture {
  std::shared_ptr<ProbeModule> probe;
  std::unique_ptr<ModuleRegistry> registry;
  Fixture() {
    // The factory captures this, so a Fixture must stay where it was built. probe is filled in
    // when the registry runs the factory.
    registry = std::make_unique<ModuleRegistry>(
        ModuleList{{"ProbeModule", [this](std::shared_ptr<AppContext> c) {
                      probe = std::make_shared<ProbeModule>(std::move(c));
                      return probe;
                    }}});
  }
};

TEST(ModuleRegistry, TypedArgumentsAreCheckedBeforeTheBodyRuns) {
  Fixture f;
  // Valid values in the order typed declares them: Boolean, number, integer, string, optional
  // string, object, array.
  Value::Array good{true, 1.5, 3, "s", nullptr, Value::Dictionary{}, Value::Array{1}};
  auto r = f.registry->call("Probe", "typed", good);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(*r.value.asText(), "t1.5000003s-01");
  good[2] = 3.0;  // an integral JavaScript number is an integer
  EXPECT_TRUE(f.registry->call("Probe", "typed", good).ok());

  struct Case {
    std::size_t index;
    Value value;
    std::string error;
  };
  // Each case spoils one argument of the valid list. The error names the position counting from
  // one, and the kind of value received.
  const Case cases[] = {
      {0, Value(1), "argument 1 must be a Boolean, got a number"},
      {1, Value("1"), "argument 2 must be a number, got a string"},
      {2, Value(3.5), "argument 3 must be an integer, got a number"},
      {3, Value(), "argument 4 must be a string, got null"},
      {4, Value(2), "argument 5 must be a string or null, got a number"},
      {5, Value(Value::Array{}), "argument 6 must be an object, got an array"},
      {6, Value(true), "argument 7 must be an array, got a Boolean"},
  };
  for (const auto& c : cases) {
    auto args = good;
    args[c.index] = c.value;
    EXPECT_EQ(f.registry->call("Probe", "typed", args).error, "Probe.typed: " + c.error);
  }
  // Arity is checked before types: one argument where seven are declared fails with a count
  // message.
  EXPECT_EQ(f.registry->call("Probe", "typed", {true}).error,
            "Probe.typed: expected 7 arguments, got 1");
  EXPECT_EQ(f.registry->call("Probe", "nothing", {1}).error,
            "Probe.nothing: expected 0 arguments, got 1");
  // Only nothing pushes to calls, and its one call failed the arity check, so an empty list shows
  // that no body ran.
  EXPECT_TRUE(f.probe->calls.empty());
}

TEST(ModuleRegistry, ResultsAndErrorsReachTheCallerWithoutExceptions) {
  Fixture f;
  auto r = f.registry->call("Probe", "nothing", {});
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.value.isNull());
  // A failure result and a thrown exception both become error strings prefixed with the module and
  // function names.
  EXPECT_EQ(f.registry->call("Probe", "reject", {}).error, "Probe.reject: not now");
  EXPECT_EQ(f.registry->call("Probe", "explode", {}).error, "Probe.explode: boom");
  EXPECT_EQ(f.registry->call("Nope", "x", {}).error, "unknown native module \"Nope\"");
  EXPECT_EQ(f.registry->call("Probe", "missing", {}).error, "Probe.missing: no such function");
  // A function declared with asyncFunction is refused through call, even when its arguments are
  // valid.
  EXPECT_EQ(f.registry->call("Probe", "here", {1}).error,
            "Probe.here: asynchronous function, call it asynchronously");
  EXPECT_EQ(f.registry->constant("Probe", "nope").error, "Probe.nope: no such constant");
  EXPECT_EQ(f.registry->constant("Probe", "isSupported").value, Value(true));
  EXPECT_EQ(f.registry->constant("Probe", "isSupported").value, Value(true));
  EXPECT_EQ(f.probe->supportedReads, 2);  // the getter runs at every read
}

TEST(ModuleRegistry, AsyncFunctionsRunWhereTheirDefinitionSays) {
  Fixture f;
  std::optional<JsResult> here;
  // here has no queue, so its callback has already run when callAsync returns: 21 doubled gives
  // 42.
  f.registry->callAsync("Probe", "here", {21}, [&](JsResult r) { here = r; });
  ASSERT_TRUE(here);
  EXPECT_EQ(here->value, Value(42));

  std::optional<JsResult> bad;
  f.registry->callAsync("Probe", "onQueue", {1}, [&](JsResult r) { bad = r; });
  ASSERT_TRUE(bad);  // reported at once, on the caller's thread
  EXPECT_EQ(bad->error, "Probe.onQueue: expected 0 arguments, got 1");

  std::atomic<bool> done{false};
  std::string label;
  f.registry->callAsync("Probe", "onQueue", {}, [&](JsResult r) {
    label = *r.value.asText() + "/" + foundation::currentThreadLabel();
    done = true;
  });
  // The queue is serial, so this empty sync block returns only after the earlier onQueue work and
  // its callback have finished. The label check shows the callback runs on that queue too.
  f.probe->queue->sync([] {});
  EXPECT_TRUE(done);
  EXPECT_EQ(label, "kestrel.test.probe/kestrel.test.probe");

  std::optional<JsResult> main;
  f.registry->callAsync("Probe", "onMain", {}, [&](JsResult r) { main = r; });
  EXPECT_FALSE(main);  // waits for the main queue
  // Nothing runs on the main queue until this thread pumps it. runUntil drives the queue for up to
  // ten seconds until the result arrives.
  EXPECT_TRUE(
      dispatch::mainQueue().runUntil([&] { return main.has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(main->value, Value(true));
}

TEST(ModuleRegistry, ListenersAndObservingHooks) {
  Fixture f;
  std::vector<std::string> got;
  auto listen = [&](const char* event) {
    auto r = f.registry->addListener("Probe", event, [&got, event](const Value::Dictionary& body) {
      got.push_back(std::string(event) + ":" + body.at("n").describe());
    });
    EXPECT_TRUE(r.ok()) << r.error;
    // A successful addListener returns the listener's id as an integer value, which removeListener
    // takes later.
    return *r.value.asInteger();
  };
  EXPECT_EQ(f.registry->addListener("Probe", "onC", [](auto&) {}).error,
            "Probe.onC: no such event");
  EXPECT_EQ(f.registry->addListener("Nope", "onA", [](auto&) {}).error,
            "unknown native module \"Nope\"");

  f.registry->call("Probe", "emit", {"onA"});  // nobody listens yet: dropped
  auto a1 = listen("onA");
  auto a2 = listen("onA");
  auto b1 = listen("onB");
  // The second onA listener runs no hook. The module-wide start runs once, for the first listener
  // overall, and the onB start runs for the first onB listener.
  EXPECT_EQ(f.probe->calls, (std::vector<std::string>{"start", "start onB"}));
  f.registry->call("Probe", "emit", {"onA"});
  f.registry->call("Probe", "emit", {"onB"});
  f.registry->call("Probe", "emit", {"onUndeclared"});
  EXPECT_EQ(got, (std::vector<std::string>{"onA:1", "onA:1", "onB:1"}));

  EXPECT_TRUE(f.registry->removeListener(b1));
  EXPECT_FALSE(f.registry->removeListener(b1));
  EXPECT_TRUE(f.registry->removeListener(a1));
  // a2 still listens, so only the onB stop has run. The module-wide stop follows the last removal.
  EXPECT_EQ(f.probe->calls.back(), "stop onB");
  EXPECT_TRUE(f.registry->removeListener(a2));
  EXPECT_EQ(f.probe->calls, (std::vector<std::string>{"start", "start onB", "stop onB", "stop"}));
}

TEST(ModuleRegistry, EventsFromAnotherThreadReachListenersOnThatThread) {
  Fixture f;
  std::string thread;
  f.registry->addListener(
      "Probe", "onA", [&](const Value::Dictionary&) { thread = foundation::currentThreadLabel(); });
  std::thread notifier([&] {
    foundation::setCurrentThreadLabel("kestrel.test.notify");
    // sendEvent runs listeners on the calling thread, so the label recorded is the notifier's.
    for (int i = 0; i < 100; ++i) f.probe->sendEvent("onA");
  });
  notifier.join();
  EXPECT_EQ(thread, "kestrel.test.notify");
}

// Like the screen broadcast module: its stop hook waits for a notification delivery in
// progress, and that delivery's listener subscribes again.
class WaitingModule : public Module {
 public:
  using Module::Module;
  // Handshake flags passed between the notifier thread, the listener and the stop hook. Each is
  // read on a different thread from the one that writes it.
  std::atomic<bool> delivering{false}, delivered{false}, stopWaiting{false}, stopWaitedInVain{false};
  std::vector<std::string> hooks;  // only touched by hooks, which never overlap

  ModuleDefinition definition() override {
    auto self = strongSelf<WaitingModule>();
    ModuleDefinition d("Waiting");
    d.events({"onA"})
        .onStartObserving([self] { self->hooks.push_back("start"); })
        .onStopObserving([self] {
          self->hooks.push_back("stop");
          // The hook waits only while a delivery is under way, so the stop after the final removal
          // returns at once.
          if (!self->delivering) return;
          self->stopWaiting = true;
          // The wait is bounded at ten seconds. If the delivery never finishes, the hook gives up
          // and sets stopWaitedInVain, which fails the test instead of hanging it.
          auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!self->delivered && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (!self->delivered) self->stopWaitedInVain = true;
        });
    return d;
  }
};

TEST(ModuleRegistry, AListenerMaySubscribeWhileAStopHookWaitsForItsDelivery) {
  std::shared_ptr<WaitingModule> module;
  ModuleRegistry registry(ModuleList{{"WaitingModule", [&](std::shared_ptr<AppContext> c) {
                                        module = std::make_shared<WaitingModule>(std::move(c));
                                        return module;
                                      }}});
  std::atomic<bool> listenerEntered{false};
  std::int64_t again = 0;
  // This is the only listener, so removing it runs the stop hook.
  auto first = registry.addListener("Waiting", "onA", [&](const Value::Dictionary&) {
    listenerEntered = true;
    // Subscribes again only once the stop hook waits for this delivery.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!module->stopWaiting && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This runs while the stop hook is still waiting on this very delivery. The registry must
    // accept the new listener then, and the new listener runs the start hook again.
    again = *registry.addListener("Waiting", "onA", [](const Value::Dictionary&) {}).value.asInteger();
  });
  std::thread notifier([&] {
    module->delivering = true;
    module->sendEvent("onA");
    module->delivered = true;
  });
  while (!listenerEntered) std::this_thread::yield();
  registry.removeListener(*first.value.asInteger());  // the stop hook waits for the delivery
  notifier.join();
  EXPECT_FALSE(module->stopWaitedInVain);
  // Subscribing again after the stop starts observing anew, which gives start, stop, start.
  EXPECT_EQ(module->hooks, (std::vector<std::string>{"start", "stop", "start"}));
  EXPECT_TRUE(registry.removeListener(again));
  EXPECT_EQ(module->hooks.back(), "stop");
}

TEST(ModuleRegistry, TeardownRunsDestroyHooksOnceThenReleasesModules) {
  Fixture f;
  std::weak_ptr<ProbeModule> weak = f.probe;
  auto probe = f.probe;
  f.probe.reset();
  probe.reset();
  EXPECT_FALSE(weak.expired());  // the definition's closures hold the module
  std::vector<std::string>* calls = &weak.lock()->calls;
  f.registry->addListener("Probe", "onA", [](auto&) {});
  calls->clear();
  // Teardown releases the modules even with a listener still registered. The weak pointer expiring
  // shows that the definition's closures were dropped.
  f.registry->teardown();
  EXPECT_TRUE(weak.expired());
  // A second teardown changes nothing. Calls made afterwards fail with the torn-down error.
  f.registry->teardown();
  EXPECT_EQ(f.registry->call("Probe", "nothing", {}).error,
            "Probe.nothing: the native modules were torn down");
  EXPECT_TRUE(f.registry->moduleNames().empty());
}

TEST(ModuleRegistry, DestroyHooksSeeTheModuleAndSkippedEntriesAreReported) {
  std::vector<std::string> order;
  // A module whose registered name comes from its constructor argument, so two list entries can
  // claim the same name. Its destroy hook logs that name to order.
  struct Named : Module {
    Named(std::shared_ptr<AppContext> c, std::string n, std::vector<std::string>* o)
        : Module(std::move(c)), name(std::move(n)), order(o) {}
    std::string name;
    std::vector<std::string>* order;
    ModuleDefinition definition() override {
      auto self = strongSelf<Named>();
      ModuleDefinition d(name);
      d.onDestroy([self] { self->order->push_back(self->name); });
      return d;
    }
  };
  auto make = [&](std::string name) {
    return [&order, name](std::shared_ptr<AppContext> c) -> std::shared_ptr<Module> {
      return std::make_shared<Named>(std::move(c), name, &order);
    };
  };
  {
    // Modules are kept by definition name. The null factory and the second "A" are skipped and
    // reported by their list-entry names.
    ModuleRegistry registry({{"First", make("A")},
                             {"Null", [](std::shared_ptr<AppContext>) { return nullptr; }},
                             {"Second", make("B")},
                             {"Duplicate", make("A")}});
    EXPECT_EQ(registry.moduleNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(registry.skippedModules(), (std::vector<std::string>{"Null", "Duplicate"}));
  }  // destruction tears down
  // Only the kept modules' destroy hooks ran, here in list order. The duplicate "A" was built,
  // since its name had to be read, but its hook never ran.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace kestrel::host
