// An application-delegate subscriber: a piece of the native-module framework (or of a package
// such as the media client) that wants to hear the application's events. The subscriber manager
// hands each event to every registered subscriber.
//
// Threads: called on the main thread, as the application delegate is. Each handler does nothing
// (and answers false) unless replaced.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/uikit/Delegates.h"
#include "platform/uikit/UserActivity.h"

namespace kestrel::host {

class AppDelegateSubscriber : public foundation::Object {
 public:
  virtual bool didFinishLaunching(uikit::Application&, const uikit::LaunchOptions&) {
    return false;
  }
  virtual bool openURL(uikit::Application&, const std::string& /*url*/,
                       const uikit::OpenURLOptions&) {
    return false;
  }
  virtual bool continueUserActivity(uikit::Application&,
                                    const std::shared_ptr<uikit::UserActivity>&,
                                    const uikit::RestorationHandler&) {
    return false;
  }
  virtual void willTerminate(uikit::Application&) {}
};

}  // namespace kestrel::host
