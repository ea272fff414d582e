// Scenes of the application: a scene has a delegate; a window scene also lists its windows.
//
// Threads: main thread. Ownership: a scene holds its delegate and its windows strongly (a
// delegate should keep its scene weakly); the application holds its connected scenes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace kestrel::uikit {

class SceneDelegate;
class Window;

class Scene : public foundation::Object {
 public:
  explicit Scene(std::string role = "UIWindowSceneSessionRoleApplication")
      : role_(std::move(role)) {}
  static std::shared_ptr<Scene> create(std::string role) {
    return std::make_shared<Scene>(std::move(role));
  }

  // The session role the scene was configured for.
  const std::string& role() const { return role_; }

  std::shared_ptr<SceneDelegate> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<SceneDelegate> delegate) { delegate_ = std::move(delegate); }

 private:
  std::string role_;
  std::shared_ptr<SceneDelegate> delegate_;
};

class WindowScene : public Scene {
 public:
  using Scene::Scene;
  static std::shared_ptr<WindowScene> create(
      std::string role = "UIWindowSceneSessionRoleApplication") {
    return std::make_shared<WindowScene>(std::move(role));
  }

  // The scene's windows, in the order they were added.
  const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }

 private:
  friend class Window;
  std::vector<std::shared_ptr<Window>> windows_;
};

}  // namespace kestrel::uikit
