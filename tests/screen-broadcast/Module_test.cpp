/*
 * Exercises ScreenBroadcastModule with every outside dependency injected through its Environment:
 * a channel-settings function, a FakeCentre for notification registrations, and a picker factory
 * that counts pickers and can rearrange their subviews. A FakeStarter is also installed as the
 * process's broadcast starter. Modules are created either directly or through a ModuleRegistry
 * whose provider keeps a weak pointer to them, so the probe can read private fields and the tests
 * can check when a module has gone. "showPicker" is called asynchronously while the test pumps the
 * main queue, and events reach an EventLog through registry listeners or a context's event
 * handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "modules/screen-broadcast/ios/ScreenBroadcastModule.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/host/ModuleRegistry.h"
#include "platform/replaykit/BroadcastStarter.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Scene.h"
#include "platform/uikit/Window.h"
#include "tests/screen-broadcast/FakeCentre.h"

namespace kestrel {

// Reads the module's private fields for the assertions.
struct ScreenBroadcastModuleProbe {
  // Takes pickerMutex_ for picker_, and returns a shared reference that keeps the picker alive for
  // the assertions.
  static std::shared_ptr<replaykit::SystemBroadcastPickerView> picker(ScreenBroadcastModule& m) {
    std::lock_guard lock(m.pickerMutex_);
    return m.picker_;
  }
  static bool observing(const ScreenBroadcastModule& m) { return m.observing_; }
};

namespace {

using namespace std::chrono_literals;
using foundation::Value;
using replaykit::SystemBroadcastPickerView;
using screenbroadcast::Channel;
using Probe = ScreenBroadcastModuleProbe;

const std::optional<Channel>& withSettings() {
  static const std::optional<Channel> c = Channel{"group.test", "com.example.test.Broadcast"};
  return c;
}
// An empty optional: the module then reports isSupported false, makes no picker and registers no
// observers.
const std::optional<Channel>& noSettings() {
  static const std::optional<Channel> c;
  return c;
}
// The group is empty but the extension is still set, to show how notification names are built from
// the group.
const std::optional<Channel>& emptyGroup() {
  static const std::optional<Channel> c = Channel{"", "com.example.test.Broadcast"};
  return c;
}

struct FakeStarter : replaykit::BroadcastStarter {
  // Records each requested extension identifier and reports success. The mutex covers calls made
  // from threads other than the test's.
  bool startBroadcast(const std::string& id) override {
    std::lock_guard lock(mutex);
    asked.push_back(id);
    return true;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::mutex mutex;
  std::vector<std::string> asked;
};

// Events as the JavaScript side receives them.
struct EventLog {
  void add(const std::string& name, const Value::Dictionary& body) {
    std::lock_guard lock(mutex);
    events.push_back(name);
    bodies.push_back(body);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Value::Dictionary> bodies;
};

class ScreenBroadcastModuleTest : public ::testing::Test {
 protected:
  // A picker button tap reaches this starter. TearDown uninstalls it, clears the application's
  // scenes, and drains the main queue so blocks queued by destroy hooks run before the next test.
  void SetUp() override { replaykit::setBroadcastStarter(starter); }
  void TearDown() override {
    replaykit::setBroadcastStarter(nullptr);
    uikit::Application::shared().reset();
    dispatch::mainQueue().drain();
  }

  ScreenBroadcastModule::Environment environment(
      const std::optional<Channel>& (*channel)() = &withSettings) {
    ScreenBroadcastModule::Environment env;
    env.channel = channel;
    centre.install(env);
    // Counts every picker made and lets a test rearrange its subviews before the module looks for
    // the button.
    env.makePicker = [this](uikit::CGRect frame) {
      ++pickersMade;
      auto picker = SystemBroadcastPickerView::create(frame);
      if (arrangePicker) arrangePicker(*picker);
      return picker;
    };
    return env;
  }

  std::unique_ptr<host::ModuleRegistry> registry(ScreenBroadcastModule::Environment env) {
    // The provider captures `env` by copy and records the module it makes in `module` as a weak
    // reference, so a test can check when the registry has let it go.
    host::ModuleList list{{"ScreenBroadcastModule", [this, env](std::shared_ptr<host::AppContext> c) {
                             auto m = std::make_shared<ScreenBroadcastModule>(std::move(c), env);
                             module = m;
                             return std::shared_ptr<host::Module>(m);
                           }}};
    return std::make_unique<host::ModuleRegistry>(list);
  }

  // Calls "showPicker" and pumps the main queue until it answers.
  host::JsResult showPicker(host::ModuleRegistry& r) {
    std::optional<host::JsResult> result;
    r.callAsync("ScreenBroadcast", "showPicker", {}, [&](host::JsResult res) {
      // Records, at the moment of the answer, whether the callback ran both on the main queue and
      // on the main thread.
      answeredOnMain = dispatch::mainQueue().isCurrent() && foundation::isMainThread();
      result = std::move(res);
    });
    EXPECT_TRUE(dispatch::mainQueue().runUntil([&] { return result.has_value(); }, 10s));
    // On timeout this returns a failure result, so later assertions fail instead of dereferencing
    // an empty optional.
    return result.value_or(host::JsResult::failure("no answer"));
  }

  std::int64_t listen(host::ModuleRegistry& r, const std::string& event) {
    auto sub = r.addListener("ScreenBroadcast", event,
                             [this, event](const Value::Dictionary& body) { events.add(event, body); });
    EXPECT_TRUE(sub.ok()) << sub.error;
    // If the subscription carries no integer id, this returns -1.
    return sub.value.asInteger().value_or(-1);
  }

  std::shared_ptr<uikit::Window> connectKeyWindow() {
    auto scene = uikit::WindowScene::create();
    uikit::Application::shared().connectScene(scene);
    auto window = uikit::Window::create(scene);
    window->makeKeyWindow();
    return window;
  }

  testing::FakeCentre centre;
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::weak_ptr<ScreenBroadcastModule> module;
  std::function<void(SystemBroadcastPickerView&)> arrangePicker;
  int pickersMade = 0;
  bool answeredOnMain = false;
  EventLog events;
};

TEST_F(ScreenBroadcastModuleTest, DefinitionGivesItsItemsInOrder) {
  auto m = std::make_shared<ScreenBroadcastModule>(std::make_shared<host::AppContext>(),
                                                   environment());
  auto d = m->definition();
  EXPECT_EQ(d.name(), "ScreenBroadcast");
  EXPECT_EQ(d.eventNames(), (std::vector<std::string>{"onBroadcastStarted", "onBroadcastStopped"}));
  ASSERT_EQ(d.constants().size(), 1u);
  EXPECT_EQ(d.constants()[0].name, "isSupported");
  ASSERT_EQ(d.functions().size(), 1u);
  EXPECT_EQ(d.functions()[0].name, "showPicker");
  EXPECT_TRUE(d.functions()[0].isAsync);
  EXPECT_EQ(d.functions()[0].arity, 0u);
  // showPicker must run on the main queue, because it builds views and adds them to a window.
  EXPECT_EQ(d.functions()[0].queue.get(), &dispatch::mainQueue());
  ASSERT_EQ(d.startObservingHooks().size(), 1u);
  // A nullopt event means the hook runs for the module as a whole, not for one named event.
  EXPECT_EQ(d.startObservingHooks()[0].event, std::nullopt);
  ASSERT_EQ(d.stopObservingHooks().size(), 1u);
  EXPECT_EQ(d.stopObservingHooks()[0].event, std::nullopt);
  EXPECT_EQ(d.destroyHooks().size(), 1u);
}

TEST_F(ScreenBroadcastModuleTest, IsSupportedFollowsTheSettings) {
  auto yes = registry(environment(&withSettings));
  EXPECT_EQ(yes->constant("ScreenBroadcast", "isSupported").value, Value(true));
  auto no = registry(environment(&noSettings));
  EXPECT_EQ(no->constant("ScreenBroadcast", "isSupported").value, Value(false));
}

TEST_F(ScreenBroadcastModuleTest, ShowPickerPlacesAnOffScreenPickerInTheKeyWindowAndTapsIt) {
  auto otherScene = uikit::WindowScene::create();
  uikit::Application::shared().connectScene(otherScene);
  auto notKey = uikit::Window::create(otherScene);
  auto key = connectKeyWindow();
  // A scene that is not a window scene is skipped when the module looks for the key window.
  uikit::Application::shared().connectScene(uikit::Scene::create("CarPlay"));  // not a window scene
  auto r = registry(environment());

  auto result = showPicker(*r);
  EXPECT_EQ(result.value, Value(true));
  EXPECT_TRUE(answeredOnMain);
  auto picker = Probe::picker(*module.lock());
  ASSERT_TRUE(picker);
  // The picker sits off-screen, at -200,-200, with a 44×44 frame.
  EXPECT_EQ(picker->frame(), uikit::makeRect(-200, -200, 44, 44));
  EXPECT_EQ(picker->preferredExtension(), "com.example.test.Broadcast");
  EXPECT_FALSE(picker->showsMicrophoneButton());
  EXPECT_EQ(picker->superview(), key);
  EXPECT_TRUE(notKey->subviews().empty());
  EXPECT_EQ(picker->tapCount(), 1);
  // The tap on the picker's own button reached the starter, carrying the picker's preferred
  // extension.
  EXPECT_EQ(starter->taken(), std::vector<std::string>{"com.example.test.Broadcast"});

  // The second call takes the first picker out of its window; only the new one is left.
  std::weak_ptr<SystemBroadcastPickerView> first = picker;
  picker.reset();
  EXPECT_EQ(showPicker(*r).value, Value(true));
  // Once the test drops its reference, the old picker expires: taking it out of the window and
  // replacing the field released the module's holds on it.
  EXPECT_TRUE(first.expired());
  auto second = Probe::picker(*module.lock());
  ASSERT_EQ(key->subviews().size(), 1u);
  EXPECT_EQ(key->subviews()[0], second);
  EXPECT_EQ(starter->taken().size(), 2u);
}

TEST_F(ScreenBroadcastModuleTest, WithoutAKeyWindowThePickerIsInNoWindowAndStillTapped) {
  auto scene = uikit::WindowScene::create();
  uikit::Application::shared().connectScene(scene);
  auto window = uikit::Window::create(scene);  // never key
  auto unconnected = uikit::WindowScene::create();
  // This window is key, but its scene was never connected, so the module does not use it.
  auto keyButGone = uikit::Window::create(unconnected);  // key, but its scene is not connected
  keyButGone->makeKeyWindow();
  auto r = registry(environment());

  EXPECT_EQ(showPicker(*r).value, Value(true));
  auto picker = Probe::picker(*module.lock());
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->superview(), nullptr);
  EXPECT_TRUE(window->subviews().empty());
  EXPECT_TRUE(keyButGone->subviews().empty());
  EXPECT_EQ(picker->tapCount(), 1);
}

TEST_F(ScreenBroadcastModuleTest, AButtonDeeperThanTheDirectSubviewsCountsAsNone) {
  auto key = connectKeyWindow();
  arrangePicker = [](SystemBroadcastPickerView& picker) {
    auto own = picker.subviews().at(0);
    auto holder = uikit::View::create();
    picker.addSubview(holder);
    // Moving the picker's own button under a plain view leaves no Button among the picker's direct
    // subviews, so the call answers false and nothing is tapped.
    holder->addSubview(own);  // the button only one level deeper
  };
  auto r = registry(environment());

  EXPECT_EQ(showPicker(*r).value, Value(false));
  auto picker = Probe::picker(*module.lock());
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->superview(), key);  // stays installed all the same
  EXPECT_EQ(picker->tapCount(), 0);
  EXPECT_TRUE(starter->taken().empty());
}

TEST_F(ScreenBroadcastModuleTest, OnlyTheFirstDirectButtonIsTapped) {
  connectKeyWindow();
  std::vector<std::string> taps;
  // The order of direct subviews becomes: a plain view, the test's button, then the picker's own
  // button. The plain view is skipped, the test's button is the first Button, and so only it is
  // tapped.
  arrangePicker = [&](SystemBroadcastPickerView& picker) {
    auto own = picker.subviews().at(0);
    own->removeFromSuperview();
    picker.addSubview(uikit::View::create());
    auto first = uikit::Button::create();
    first->addAction([&](uikit::Button&) { taps.push_back("first"); },
                     uikit::controlEventTouchUpInside);
    picker.addSubview(first);
    picker.addSubview(own);
  };
  auto r = registry(environment());

  EXPECT_EQ(showPicker(*r).value, Value(true));
  EXPECT_EQ(taps, std::vector<std::string>{"first"});
  EXPECT_EQ(Probe::picker(*module.lock())->tapCount(), 0);
  EXPECT_TRUE(starter->taken().empty());
}

TEST_F(ScreenBroadcastModuleTest, WithoutSettingsShowPickerAnswersFalseAndMakesNoPicker) {
  auto key = connectKeyWindow();
  auto r = registry(environment(&noSettings));
  EXPECT_EQ(showPicker(*r).value, Value(false));
  EXPECT_EQ(pickersMade, 0);
  EXPECT_EQ(Probe::picker(*module.lock()), nullptr);
  EXPECT_TRUE(key->subviews().empty());

  // Observing registers nothing; stopping then does nothing.
  auto sub = listen(*r, "onBroadcastStarted");
  r->removeListener(sub);
  // Without settings, the observing hooks never reach the centre, in either direction.
  EXPECT_EQ(centre.adds(), 0);
  EXPECT_EQ(centre.removes(), 0);
}

TEST_F(ScreenBroadcastModuleTest, EachNotificationGivesExactlyOneEventWithAnEmptyPayload) {
  auto r = registry(environment());
  auto started = listen(*r, "onBroadcastStarted");
  // Two listeners still produce only one pair of registrations: 2 adds, not 4.
  listen(*r, "onBroadcastStopped");  // a second listener: the module's hook runs once
  ASSERT_EQ(centre.adds(), 2);
  auto regs = centre.snapshot();
  ASSERT_EQ(regs.size(), 2u);
  // Each name is the group identifier followed by ".broadcast.started" or ".broadcast.stopped".
  EXPECT_EQ(regs[0].name, "group.test.broadcast.started");
  EXPECT_EQ(regs[1].name, "group.test.broadcast.stopped");
  EXPECT_EQ(regs[0].observer, module.lock().get());
  // Both names share one callback, which tells them apart by the name it is given.
  EXPECT_EQ(regs[0].callback, regs[1].callback);

  centre.post("group.test.broadcast.started");
  centre.post("group.test.broadcast.stopped");
  centre.post("group.test.broadcast.stopped");
  // A post for another group matches no registration. Of the four posts only three become events,
  // which gives the expected list below.
  centre.post("group.other.broadcast.started");
  // The callback itself ignores names other than the module's two, and missing pointers.
  regs[0].callback(centre.dummy(), regs[0].observer, "group.test.broadcast.startedX", nullptr, nullptr);
  // Names are matched exactly, not by prefix. A null observer and an empty name are also ignored,
  // without an event.
  regs[0].callback(centre.dummy(), regs[0].observer, "group.test", nullptr, nullptr);
  regs[0].callback(centre.dummy(), nullptr, "group.test.broadcast.started", nullptr, nullptr);
  regs[0].callback(centre.dummy(), regs[0].observer, std::string_view(), nullptr, nullptr);

  EXPECT_EQ(events.names(), (std::vector<std::string>{"onBroadcastStarted", "onBroadcastStopped",
                                                      "onBroadcastStopped"}));
  for (auto& body : events.bodies) EXPECT_TRUE(body.empty());

  // One listener remains, so the stop-observing hook does not run and nothing is removed.
  r->removeListener(started);  // one listener left: still observing
  EXPECT_EQ(centre.removes(), 0);
}

TEST_F(ScreenBroadcastModuleTest, HooksRegisterOnceRemoveOnceAndStartAgain) {
  auto context = std::make_shared<host::AppContext>();
  context->setEventHandler([this](const host::Module&, std::string_view e, const Value::Dictionary& b) {
    events.add(std::string(e), b);
  });
  auto m = std::make_shared<ScreenBroadcastModule>(context, environment());
  auto d = m->definition();
  auto start = d.startObservingHooks()[0].run;
  auto stop = d.stopObservingHooks()[0].run;

  // The hooks are called directly, with no registry counting listeners, so the module itself must
  // ignore a repeated start or stop.
  stop();  // a stop without a start does not call the centre
  EXPECT_EQ(centre.removes(), 0);
  start();
  start();
  EXPECT_EQ(centre.adds(), 2);  // one pair
  centre.post("group.test.broadcast.started");
  EXPECT_EQ(events.names().size(), 1u);
  stop();
  stop();
  EXPECT_EQ(centre.removes(), 1);
  EXPECT_TRUE(centre.snapshot().empty());
  centre.post("group.test.broadcast.started");
  EXPECT_EQ(events.names().size(), 1u);

  start();  // registered again; events flow again
  // The second start adds a new pair, bringing the count from 2 to 4.
  EXPECT_EQ(centre.adds(), 4);
  centre.post("group.test.broadcast.stopped");
  EXPECT_EQ(events.names(), (std::vector<std::string>{"onBroadcastStarted", "onBroadcastStopped"}));
}

TEST_F(ScreenBroadcastModuleTest, AnEmptyGroupIdentifierGivesTheBareSuffixes) {
  auto r = registry(environment(&emptyGroup));
  listen(*r, "onBroadcastStarted");
  listen(*r, "onBroadcastStopped");
  auto regs = centre.snapshot();
  ASSERT_EQ(regs.size(), 2u);
  // With an empty group the names are just the bare suffixes, and delivery still works.
  EXPECT_EQ(regs[0].name, ".broadcast.started");
  EXPECT_EQ(regs[1].name, ".broadcast.stopped");
  centre.post(".broadcast.stopped");
  EXPECT_EQ(events.names(), std::vector<std::string>{"onBroadcastStopped"});
}

TEST_F(ScreenBroadcastModuleTest, DestroyHookTakesThePickerOutOnTheMainQueueAndEndsEvents) {
  auto key = connectKeyWindow();
  auto m = std::make_shared<ScreenBroadcastModule>(std::make_shared<host::AppContext>(),
                                                   environment());
  module = m;
  auto d = m->definition();  // the hooks are run directly, as the framework would
  // "showPicker" as the framework would run it, on the main queue.
  std::optional<host::JsResult> shown;
  // This runs the function body on the main queue, as the registry would, so the picker is
  // installed in the key window.
  dispatch::mainQueue().async([&] { shown = d.functions()[0].body({}); });
  ASSERT_TRUE(dispatch::mainQueue().runUntil([&] { return shown.has_value(); }, 10s));
  auto picker = Probe::picker(*m);
  ASSERT_EQ(picker->superview(), key);
  d.startObservingHooks()[0].run();

  std::thread hookThread([&] {
    foundation::setCurrentThreadLabel("kestrel.test.destroy");
    // The hook removes the registrations on the calling thread at once. Taking the picker out of
    // its window is queued for the main queue.
    d.destroyHooks()[0]();  // returns without waiting for the main queue
  });
  hookThread.join();
  EXPECT_EQ(centre.removes(), 1);
  EXPECT_EQ(picker->superview(), key);      // not yet: the block waits for the main queue
  EXPECT_EQ(Probe::picker(*m), picker);     // the field keeps its reference
  dispatch::mainQueue().drain();
  EXPECT_EQ(picker->superview(), nullptr);
  // The block only takes the picker out of the window; picker_ still refers to it.
  EXPECT_EQ(Probe::picker(*m), picker);

  centre.post("group.test.broadcast.started");  // no event after the hook
  EXPECT_TRUE(events.names().empty());

  // Destruction after the destroy hook makes no second removal, and leaves the window alone.
  std::weak_ptr<SystemBroadcastPickerView> weakPicker = picker;
  picker.reset();
  d = host::ModuleDefinition("x");
  // Observation already ended with the destroy hook, so the destructor makes no second removal;
  // with all references dropped, both the module and the picker are gone.
  m.reset();
  EXPECT_TRUE(module.expired());
  EXPECT_TRUE(weakPicker.expired());
  EXPECT_EQ(centre.removes(), 1);
}

TEST_F(ScreenBroadcastModuleTest, DestroyHookWithoutAPickerQueuesABlockThatDoesNothing) {
  auto r = registry(environment());
  // Observation never started and no picker was made. Teardown therefore removes nothing and
  // queues a block with nothing to do.
  r->teardown();
  EXPECT_TRUE(module.expired());
  dispatch::mainQueue().drain();
  EXPECT_EQ(centre.removes(), 0);
}

TEST_F(ScreenBroadcastModuleTest, TeardownThroughTheFrameworkRemovesRegistrations) {
  auto r = registry(environment());
  listen(*r, "onBroadcastStarted");
  r->teardown();
  // Teardown ends observation with a single removal, and the registry drops the module.
  EXPECT_EQ(centre.removes(), 1);
  EXPECT_TRUE(centre.snapshot().empty());
  EXPECT_TRUE(module.expired());
  dispatch::mainQueue().drain();
}

TEST_F(ScreenBroadcastModuleTest, DestructionWhileObservingRemovesTheRegistrations) {
  auto m = std::make_shared<ScreenBroadcastModule>(std::make_shared<host::AppContext>(),
                                                   environment());
  const void* pointer = m.get();
  m->definition().startObservingHooks()[0].run();
  ASSERT_EQ(centre.snapshot().size(), 2u);
  EXPECT_EQ(centre.snapshot()[0].observer, pointer);
  // The destructor removes the registrations itself when the module is still observing.
  m.reset();  // no stop-observing or destroy hook before
  EXPECT_EQ(centre.removes(), 1);
  EXPECT_TRUE(centre.snapshot().empty());
}

TEST_F(ScreenBroadcastModuleTest, TheCallbackHoldsTheModuleWhileItDelivers) {
  // The listener drops the last outside reference in the middle of a delivery: the module must
  // outlive the delivery, then go (on the delivering thread), removing its registrations.
  auto context = std::make_shared<host::AppContext>();
  auto m = std::make_shared<ScreenBroadcastModule>(context, environment());
  std::weak_ptr<ScreenBroadcastModule> weak = m;
  bool aliveDuringEvent = false;
  context->setEventHandler([&](const host::Module& sender, std::string_view, const Value::Dictionary&) {
    // This drops the test's last outside reference in the middle of the delivery. The module stays
    // alive because the delivering callback holds it; it is destroyed on the posting thread after
    // the handler returns, and its destruction removes the registrations once.
    m.reset();
    aliveDuringEvent = !weak.expired() && &sender == weak.lock().get();
  });
  m->definition().startObservingHooks()[0].run();
  centre.post("group.test.broadcast.started");
  EXPECT_TRUE(aliveDuringEvent);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(centre.removes(), 1);
}

}  // namespace
}  // namespace kestrel
