// The subscriber manager: the framework's dispatcher of application events to the registered
// application-delegate subscribers, each answering one Boolean where the event has a result.
//
// How answers combine:
// - launch and user activity: every subscriber hears the event, in registration order; the
//   answer is true when any of them answered true;
// - open URL: subscribers are asked in registration order until one handles the URL (a URL is
//   handled once); the answer is whether one did.
// The restoration handler goes to every subscriber unchanged: the manager neither counts nor
// merges its calls.
//
// Threads: dispatch on the main thread. Registration may come from any thread (start-up code);
// the list is guarded by a lock that is not held while subscribers run, so a subscriber may
// register another (it hears the next event). The handlers are virtual so tests can stand in
// for the whole manager.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/AppDelegateSubscriber.h"

namespace kestrel::host {

class SubscriberManager {
 public:
  SubscriberManager() = default;
  SubscriberManager(const SubscriberManager&) = delete;
  SubscriberManager& operator=(const SubscriberManager&) = delete;
  virtual ~SubscriberManager() = default;

  // The process's manager, which the application delegate base class uses.
  static std::shared_ptr<SubscriberManager> shared();

  void registerSubscriber(std::shared_ptr<AppDelegateSubscriber> subscriber);
  std::vector<std::shared_ptr<AppDelegateSubscriber>> subscribers() const;

  virtual bool didFinishLaunching(uikit::Application& app, const uikit::LaunchOptions& options);
  virtual bool openURL(uikit::Application& app, const std::string& url,
                       const uikit::OpenURLOptions& options);
  virtual bool continueUserActivity(uikit::Application& app,
                                    const std::shared_ptr<uikit::UserActivity>& activity,
                                    const uikit::RestorationHandler& handler);
  virtual void willTerminate(uikit::Application& app);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AppDelegateSubscriber>> subscribers_;
};

}  // namespace kestrel::host
