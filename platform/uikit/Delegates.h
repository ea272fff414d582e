// The application delegate and the scene delegate: base classes whose handlers the application
// calls on the main thread. Every handler does nothing (and answers false) unless replaced.
//
// Ownership: the application holds its delegate for the life of the process; a scene holds its
// delegate. Delegates are created by class name through the object runtime (see ApplicationMain.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/uikit/UserActivity.h"

namespace kestrel::uikit {

class Application;
class Scene;
class Window;

// Launch options and open-URL options are keyed by UIKit's option key names.
using LaunchOptions = std::optional<foundation::Value::Dictionary>;
using OpenURLOptions = foundation::Value::Dictionary;

class ApplicationDelegate : public foundation::Object {
 public:
  // application(_:didFinishLaunchingWithOptions:); launch options are absent unless given.
  virtual bool didFinishLaunching(Application&, const LaunchOptions&) { return true; }
  // application(_:open:options:); `url` is an absolute URL string.
  virtual bool openURL(Application&, const std::string& /*url*/, const OpenURLOptions&) {
    return false;
  }
  // application(_:continue:restorationHandler:).
  virtual bool continueUserActivity(Application&, const std::shared_ptr<UserActivity>&,
                                    RestorationHandler) {
    return false;
  }
  // applicationWillTerminate(_:), when the main loop ends through Application::terminate().
  virtual void willTerminate(Application&) {}

  // The delegate's window property; a delegate without one reads null and ignores writes.
  virtual std::shared_ptr<Window> window() const { return nullptr; }
  virtual void setWindow(std::shared_ptr<Window>) {}
};

class SceneDelegate : public foundation::Object {
 public:
  // scene(_:willConnectTo:options:).
  virtual void willConnect(const std::shared_ptr<Scene>&) {}
  // scene(_:openURLContexts:); absolute URL strings.
  virtual void openURLContexts(const std::shared_ptr<Scene>&, const std::vector<std::string>&) {}
  // scene(_:continue:).
  virtual void continueUserActivity(const std::shared_ptr<Scene>&,
                                    const std::shared_ptr<UserActivity>&) {}
  // sceneDidDisconnect(_:).
  virtual void didDisconnect(const std::shared_ptr<Scene>&) {}

  virtual std::shared_ptr<Window> window() const { return nullptr; }
  virtual void setWindow(std::shared_ptr<Window>) {}
};

}  // namespace kestrel::uikit
