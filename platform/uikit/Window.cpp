/*
 * Keeps a window's weak link to its scene and the scene's strong list of windows in step, and
 * reads or sets key status through the shared application's key window.
 */
#include "platform/uikit/Window.h"

#include <algorithm>

#include "platform/uikit/Application.h"
#include "platform/uikit/Scene.h"

namespace kestrel::uikit {

std::shared_ptr<Window> Window::create(const std::shared_ptr<WindowScene>& scene, CGRect frame) {
  auto window = std::make_shared<Window>(frame);
  window->setWindowScene(scene);
  return window;
}

void Window::setWindowScene(const std::shared_ptr<WindowScene>& scene) {
  // A window not owned by a std::shared_ptr has no self to list, so it joins no scene.
  auto self = std::static_pointer_cast<Window>(weak_from_this().lock());
  if (!self) return;
  auto old = scene_.lock();
  if (old == scene) return;
  if (old) {
    auto& list = old->windows_;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
  }
  scene_ = scene;
  if (scene) scene->windows_.push_back(self);
  // A key window that moves to another scene stays key; only moving to no scene clears it.
  if (!scene && isKeyWindow()) Application::shared().setKeyWindow(nullptr);
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow().get() == this; }

void Window::makeKeyWindow() {
  Application::shared().setKeyWindow(std::static_pointer_cast<Window>(weak_from_this().lock()));
}

}  // namespace kestrel::uikit
