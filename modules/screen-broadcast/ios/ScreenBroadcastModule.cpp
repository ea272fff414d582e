/*
 * Implements the ScreenBroadcast module against its Environment, with definition() binding the
 * constant, the main-queue function and the lifecycle hooks to members through a strong self
 * pointer. presentPicker swaps in a new picker view, places it off-screen in the key window and
 * presses its button. startObserving and stopObserving add and remove the two notification names
 * built from the app group. notificationCallback recovers the module from the observer pointer,
 * and received() turns the name into the matching event.
 */
#include "modules/screen-broadcast/ios/ScreenBroadcastModule.h"

#include "platform/dispatch/Queue.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Button.h"
#include "platform/uikit/Scene.h"
#include "platform/uikit/Window.h"

namespace kestrel {

namespace {

// A notification name is the app group followed by a suffix: for example, group "g" gives
// "g.broadcast.started". received() rebuilds the same strings to tell the two names apart.
constexpr const char* startedSuffix = ".broadcast.started";
constexpr const char* stoppedSuffix = ".broadcast.stopped";

// Off-screen: above and to the left of the window's visible bounds.
constexpr uikit::CGRect pickerFrame{{-200, -200}, {44, 44}};

// The first window, across the window scenes (each scene's windows in order), that is key.
std::shared_ptr<uikit::Window> findKeyWindow() {
  // Scenes that are not window scenes are skipped, and the answer is null when no window anywhere
  // is key.
  for (const auto& scene : uikit::Application::shared().connectedScenes()) {
    auto windowScene = std::dynamic_pointer_cast<uikit::WindowScene>(scene);
    if (!windowScene) continue;
    for (const auto& window : windowScene->windows())
      if (window->isKeyWindow()) return window;
  }
  return nullptr;
}

}  // namespace

void ScreenBroadcastModule::realAddObserver(const void* observer,
                                            foundation::DarwinNotificationCenter::Callback callback,
                                            std::string name) {
  foundation::DarwinNotificationCenter::shared().addObserver(observer, callback, std::move(name));
}

void ScreenBroadcastModule::realRemoveEveryObserver(const void* observer) {
  foundation::DarwinNotificationCenter::shared().removeEveryObserver(observer);
}

std::shared_ptr<replaykit::SystemBroadcastPickerView> ScreenBroadcastModule::realMakePicker(
    uikit::CGRect frame) {
  return replaykit::SystemBroadcastPickerView::create(frame);
}

const std::optional<screenbroadcast::Channel>& ScreenBroadcastModule::realChannel() {
  return screenbroadcast::onceChannel<&screenbroadcast::realSettingsOperations>();
}

ScreenBroadcastModule::ScreenBroadcastModule(std::shared_ptr<host::AppContext> appContext)
    : ScreenBroadcastModule(std::move(appContext), Environment{}) {}

ScreenBroadcastModule::ScreenBroadcastModule(std::shared_ptr<host::AppContext> appContext,
                                             Environment environment)
    : Module(std::move(appContext)), environment_(std::move(environment)) {}

ScreenBroadcastModule::~ScreenBroadcastModule() {
  // The centre must not keep a pointer to storage about to go.
  stopObserving();
}

host::ModuleDefinition ScreenBroadcastModule::definition() {
  auto self = strongSelf<ScreenBroadcastModule>();
  host::ModuleDefinition d("ScreenBroadcast");
  d.events({"onBroadcastStarted", "onBroadcastStopped"});
  // The getter asks channel() on each read, so the constant is true exactly when every check in
  // computeChannel passed.
  d.constant("isSupported",
             [self] { return foundation::Value(self->environment_.channel().has_value()); });
  d.asyncFunction("showPicker", dispatch::mainQueue(), [self]() -> bool {
    const auto& channel = self->environment_.channel();
    if (!channel) return false;
    return self->presentPicker(channel->extensionId);
  });
  d.onStartObserving([self] { self->startObserving(); });
  d.onStopObserving([self] { self->stopObserving(); });
  d.onDestroy([self] { self->destroy(); });
  return d;
}

bool ScreenBroadcastModule::presentPicker(const std::string& extensionId) {
  // The previous picker is read under the lock but detached outside it, since the lock guards only
  // the field and not the view work.
  std::shared_ptr<replaykit::SystemBroadcastPickerView> previous;
  {
    std::lock_guard lock(pickerMutex_);
    previous = picker_;
  }
  if (previous) previous->removeFromSuperview();

  auto picker = environment_.makePicker(pickerFrame);
  // When no picker can be made, the answer is false and picker_ still names the previous view,
  // which is already detached.
  if (!picker) return false;
  picker->setPreferredExtension(extensionId);
  picker->setShowsMicrophoneButton(false);
  {
    std::lock_guard lock(pickerMutex_);
    picker_ = picker;
  }
  previous.reset();

  // Without a key window the picker stays unattached, but its button is still pressed below.
  if (auto window = findKeyWindow()) window->addSubview(picker);

  // The first subview that is a button gets a touch-up-inside and the answer is true; a picker
  // with no button among its subviews gives false.
  for (const auto& view : picker->subviews()) {
    auto button = std::dynamic_pointer_cast<uikit::Button>(view);
    if (!button) continue;
    button->sendActionsForControlEvents(uikit::controlEventTouchUpInside);
    return true;
  }
  return false;
}

// The unlocked read is only a fast path: the exchange under registrationMutex_ lets just one of
// two racing starts register. Without a channel nothing is registered and observing_ stays false.
void ScreenBroadcastModule::startObserving() {
  if (observing_.load()) return;
  const auto& channel = environment_.channel();
  if (!channel) return;
  std::lock_guard lock(registrationMutex_);
  if (observing_.exchange(true)) return;
  environment_.addObserver(this, &notificationCallback, channel->appGroup + startedSuffix);
  environment_.addObserver(this, &notificationCallback, channel->appGroup + stoppedSuffix);
}

// One call removes both names for this observer, so a stop needs no channel. The same two-step
// check lets the destructor's call return at once when nothing is registered.
void ScreenBroadcastModule::stopObserving() {
  if (!observing_.load()) return;
  std::lock_guard lock(registrationMutex_);
  if (!observing_.exchange(false)) return;
  environment_.removeEveryObserver(this);
}

void ScreenBroadcastModule::notificationCallback(foundation::DarwinNotificationCenter&,
                                                 const void* observer, std::string_view name,
                                                 const void*, const foundation::Value::Dictionary*) {
  if (!observer || !name.data()) return;
  // The observer pointer is the module; hold it for the delivery. A module already on its way
  // out (its destructor waits for this delivery in stopObserving) is left alone.
  auto* raw = static_cast<const ScreenBroadcastModule*>(observer);
  auto module = std::static_pointer_cast<ScreenBroadcastModule>(
      std::const_pointer_cast<host::Module>(raw->weak_from_this().lock()));
  if (!module) return;
  module->received(name);
}

// Names other than the two built from the app group produce no event. The channel is fixed per
// process, so these are the names startObserving registered.
void ScreenBroadcastModule::received(std::string_view name) {
  const auto& channel = environment_.channel();
  if (!channel) return;
  if (name == channel->appGroup + startedSuffix)
    sendEvent("onBroadcastStarted", {});
  else if (name == channel->appGroup + stoppedSuffix)
    sendEvent("onBroadcastStopped", {});
}

// Observing stops first, so no later notification becomes an event. The picker is copied under the
// lock and its removal is posted to the main queue, where view work runs.
void ScreenBroadcastModule::destroy() {
  stopObserving();
  std::shared_ptr<replaykit::SystemBroadcastPickerView> picker;
  {
    std::lock_guard lock(pickerMutex_);
    picker = picker_;
  }
  dispatch::mainQueue().async([picker] {
    if (picker) picker->removeFromSuperview();
  });
}

}  // namespace kestrel
