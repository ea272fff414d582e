// The framework's application-delegate base class. Each of its handlers only passes the event to
// the subscriber manager (and answers what the manager answers); apps derive from it and replace
// the handlers they route themselves.
//
// Threads: main thread, where the application calls it. Ownership: holds its subscriber manager
// (the process's one unless another is given, as tests do).
#pragma once

#include <memory>

#include "platform/host/SubscriberManager.h"
#include "platform/uikit/Delegates.h"

namespace kestrel::host {

class AppDelegateBase : public uikit::ApplicationDelegate {
 public:
  explicit AppDelegateBase(std::shared_ptr<SubscriberManager> manager = nullptr)
      : manager_(manager ? std::move(manager) : SubscriberManager::shared()) {}

  SubscriberManager& subscriberManager() const { return *manager_; }

  bool didFinishLaunching(uikit::Application& app, const uikit::LaunchOptions& options) override {
    return manager_->didFinishLaunching(app, options);
  }
  bool openURL(uikit::Application& app, const std::string& url,
               const uikit::OpenURLOptions& options) override {
    return manager_->openURL(app, url, options);
  }
  bool continueUserActivity(uikit::Application& app,
                            const std::shared_ptr<uikit::UserActivity>& activity,
                            uikit::RestorationHandler handler) override {
    return manager_->continueUserActivity(app, activity, handler);
  }
  void willTerminate(uikit::Application& app) override { manager_->willTerminate(app); }

 private:
  std::shared_ptr<SubscriberManager> manager_;
};

}  // namespace kestrel::host
