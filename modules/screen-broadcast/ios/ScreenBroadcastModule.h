// The native module "ScreenBroadcast": tells the JavaScript side whether screen broadcast can be
// offered ("isSupported"), opens the system broadcast picker preset to the app's extension
// ("showPicker"), and, while the JavaScript side observes it, turns the extension's broadcast
// notifications into "onBroadcastStarted" and "onBroadcastStopped".
//
// Threads: "showPicker" and every use of the picker view run on the main thread (the picker
// field is also locked, since the destroy hook reads it on its own thread). The observing hooks,
// the destroy hook and the constant's getter run wherever the framework calls them; events go
// out on the thread on which the notification centre delivers.
// Ownership: the framework owns the module (the closures of its definition hold it). The
// notification centre holds only a plain observer pointer; every registration is removed before
// the module's storage goes (destruction runs stopObserving() first), and a delivery holds the
// module for its duration. The destroy hook's main-queue block holds the picker, not the module.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "modules/screen-broadcast/ios/BroadcastSettings.h"
#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/host/Module.h"
#include "platform/replaykit/SystemBroadcastPickerView.h"
#include "platform/uikit/Geometry.h"

namespace kestrel {

class ScreenBroadcastModule : public host::Module {
 public:
  // The platform the module reaches. The framework's creation uses the real one; tests replace
  // parts of it.
  struct Environment {
    // The broadcast control settings (once per process for the real source).
    const std::optional<screenbroadcast::Channel>& (*channel)() = &realChannel;
    // CFNotificationCenterAddObserver / CFNotificationCenterRemoveEveryObserver on the Darwin
    // notification centre.
    std::function<void(const void* observer, foundation::DarwinNotificationCenter::Callback,
                       std::string name)>
        addObserver = &realAddObserver;
    std::function<void(const void* observer)> removeEveryObserver = &realRemoveEveryObserver;
    // RPSystemBroadcastPickerView initWithFrame:.
    std::function<std::shared_ptr<replaykit::SystemBroadcastPickerView>(uikit::CGRect)> makePicker =
        &realMakePicker;
  };

  // Creation with the application context (the framework's).
  explicit ScreenBroadcastModule(std::shared_ptr<host::AppContext> appContext);
  ScreenBroadcastModule(std::shared_ptr<host::AppContext> appContext, Environment environment);
  ~ScreenBroadcastModule() override;

  host::ModuleDefinition definition() override;

 private:
  friend struct ScreenBroadcastModuleProbe;  // tests read the picker field

  bool presentPicker(const std::string& extensionId);
  void startObserving();
  void stopObserving();
  void received(std::string_view name);
  void destroy();

  static void notificationCallback(foundation::DarwinNotificationCenter& center,
                                   const void* observer, std::string_view name, const void* object,
                                   const foundation::Value::Dictionary* userInfo);

  // The process-wide settings (`channel`): worked out at the first read, then fixed.
  static const std::optional<screenbroadcast::Channel>& realChannel();
  static void realAddObserver(const void* observer,
                              foundation::DarwinNotificationCenter::Callback callback,
                              std::string name);
  static void realRemoveEveryObserver(const void* observer);
  static std::shared_ptr<replaykit::SystemBroadcastPickerView> realMakePicker(uikit::CGRect frame);

  Environment environment_;
  std::mutex pickerMutex_;
  std::shared_ptr<replaykit::SystemBroadcastPickerView> picker_;  // guarded by pickerMutex_
  std::atomic<bool> observing_{false};
  // Holds a start's or a stop's registration work together with its change of observing_, so a
  // start and a stop racing cannot leave registrations behind a module that reads "not observing".
  std::mutex registrationMutex_;
};

}  // namespace kestrel
