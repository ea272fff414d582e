/*
 * Sends application events to the registered subscribers. Each handler walks a copy of the list
 * taken under the lock, so subscribers run without it held. Launch and user activity reach every
 * subscriber and OR their answers; open URL stops at the first subscriber that answers true.
 */
#include "platform/host/SubscriberManager.h"

namespace kestrel::host {

std::shared_ptr<SubscriberManager> SubscriberManager::shared() {
  static const auto manager = std::make_shared<SubscriberManager>();
  return manager;
}

void SubscriberManager::registerSubscriber(std::shared_ptr<AppDelegateSubscriber> subscriber) {
  // A null subscriber is dropped here, so dispatch never calls through null.
  if (!subscriber) return;
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(subscriber));
}

std::vector<std::shared_ptr<AppDelegateSubscriber>> SubscriberManager::subscribers() const {
  std::lock_guard lock(mutex_);
  // Returning a copy lets callers iterate unlocked; a subscriber registered during a dispatch is
  // not in that pass.
  return subscribers_;
}

bool SubscriberManager::didFinishLaunching(uikit::Application& app,
                                           const uikit::LaunchOptions& options) {
  bool handled = false;
  // The call is placed before || handled so it is never short-circuited: with answers false, true,
  // false, all three run and the result is true.
  for (const auto& s : subscribers()) handled = s->didFinishLaunching(app, options) || handled;
  return handled;
}

bool SubscriberManager::openURL(uikit::Application& app, const std::string& url,
                                const uikit::OpenURLOptions& options) {
  for (const auto& s : subscribers())
    if (s->openURL(app, url, options)) return true;
  return false;
}

bool SubscriberManager::continueUserActivity(uikit::Application& app,
                                             const std::shared_ptr<uikit::UserActivity>& activity,
                                             const uikit::RestorationHandler& handler) {
  bool handled = false;
  for (const auto& s : subscribers())
    handled = s->continueUserActivity(app, activity, handler) || handled;
  return handled;
}

void SubscriberManager::willTerminate(uikit::Application& app) {
  for (const auto& s : subscribers()) s->willTerminate(app);
}

}  // namespace kestrel::host
