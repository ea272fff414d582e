// The application delegate. At launch it builds the JavaScript host's factory around a new
// HostDelegate and keeps both for the life of the app; it routes opened URLs and continued user
// activities to the framework's subscriber manager and the host's linking handler. It creates no
// window and starts no JavaScript: the framework's scene delegate does that, reading the factory
// through the provider protocol.
//
// Threads: main thread (UIKit calls it there); no lock. Ownership: the application holds the
// delegate for the life of the process; the delegate holds the window, the host delegate and the
// factory. Every other application event is left to the base class.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/host/AppDelegateBase.h"
#include "platform/host/HostFactory.h"
#include "platform/host/HostFactoryDelegate.h"
#include "platform/host/HostFactoryProvider.h"
#include "platform/host/SubscriberManager.h"
#include "platform/uikit/Delegates.h"
#include "platform/uikit/Window.h"

namespace kestrel {

class AppDelegate final : public host::AppDelegateBase, public host::HostFactoryProvider {
 public:
  // Where events go besides the delegate itself: the subscriber manager and the linking handler.
  // The process's real ones by default; tests put fakes here.
  struct Routes {
    std::shared_ptr<host::SubscriberManager> subscribers;  // null: the process's; kept by the base
    std::function<bool(uikit::Application&, const std::string&, const uikit::OpenURLOptions&)>
        linkingOpenURL;
    std::function<bool(uikit::Application&, const std::shared_ptr<uikit::UserActivity>&,
                       const uikit::RestorationHandler&)>
        linkingContinueUserActivity;
  };

  AppDelegate();
  explicit AppDelegate(Routes routes);

  // The runtime class "AppDelegate", registered (with a factory) on first use: UIKit creates the
  // delegate from its name.
  static const foundation::Class& runtimeClass();
  const foundation::Class& objectClass() const override { return runtimeClass(); }

  bool didFinishLaunching(uikit::Application& app, const uikit::LaunchOptions& options) override;
  bool openURL(uikit::Application& app, const std::string& url,
               const uikit::OpenURLOptions& options) override;
  bool continueUserActivity(uikit::Application& app,
                            const std::shared_ptr<uikit::UserActivity>& activity,
                            uikit::RestorationHandler restorationHandler) override;

  // The window property, shared by the application delegate and the provider protocol.
  std::shared_ptr<uikit::Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<uikit::Window> window) override { window_ = std::move(window); }

  std::shared_ptr<host::HostFactory> hostFactory() const override { return hostFactory_; }
  std::shared_ptr<host::HostFactoryDelegate> hostDelegate() const { return hostDelegate_; }

 private:
  std::shared_ptr<uikit::Window> window_;
  std::shared_ptr<host::HostFactoryDelegate> hostDelegate_;
  std::shared_ptr<host::HostFactory> hostFactory_;
  Routes routes_;
};

}  // namespace kestrel
