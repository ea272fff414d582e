/*
 * Holds the shared application's delegate, connected scenes and weak key window behind one mutex.
 * URL opens and user activities go to a scene delegate before the application delegate. Accessors
 * copy under the lock, and delegate handlers run after it is released. terminate() posts to the
 * main queue, where willTerminate comes before the loop stops.
 */
#include "platform/uikit/Application.h"

#include "platform/dispatch/Queue.h"
#include "platform/uikit/Scene.h"
#include "platform/uikit/Window.h"

namespace kestrel::uikit {

Application& Application::shared() {
  // Leaked on purpose: tasks and views may still reach it while the process exits.
  static Application* app = new Application;
  return *app;
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::unordered_set<std::shared_ptr<Scene>> Application::connectedScenes() const {
  std::lock_guard lock(mutex_);
  return scenes_;
}

void Application::connectScene(const std::shared_ptr<Scene>& scene) {
  if (!scene) return;
  {
    std::lock_guard lock(mutex_);
    // A scene that is already connected returns here, so its delegate hears willConnect only once.
    if (!scenes_.insert(scene).second) return;
  }
  // Called outside the lock: mutex_ is not recursive, so a handler that calls back into the
  // application would otherwise deadlock.
  if (auto d = scene->delegate()) d->willConnect(scene);
}

void Application::disconnectScene(const std::shared_ptr<Scene>& scene) {
  if (!scene) return;
  {
    std::lock_guard lock(mutex_);
    if (scenes_.erase(scene) == 0) return;
    // The key window is held weakly and is cleared only when it belongs to the scene that is
    // leaving.
    auto key = keyWindow_.lock();
    if (key && key->windowScene() == scene) keyWindow_.reset();
  }
  if (auto d = scene->delegate()) d->didDisconnect(scene);
}

void Application::reset() {
  // Iterates a copy, since disconnectScene erases from scenes_ and takes the lock itself.
  for (auto& scene : connectedScenes()) disconnectScene(scene);
  std::lock_guard lock(mutex_);
  keyWindow_.reset();
  delegate_.reset();
}

std::shared_ptr<Window> Application::keyWindow() const {
  std::lock_guard lock(mutex_);
  return keyWindow_.lock();
}

void Application::setKeyWindow(const std::shared_ptr<Window>& window) {
  std::lock_guard lock(mutex_);
  keyWindow_ = window;
}

std::shared_ptr<Scene> Application::sceneWithDelegate() const {
  std::lock_guard lock(mutex_);
  // When several scenes have delegates, the set's iteration order decides which one answers.
  for (auto& scene : scenes_)
    if (scene->delegate()) return scene;
  return nullptr;
}

bool Application::open(const std::string& url, const OpenURLOptions& options) {
  if (auto scene = sceneWithDelegate()) {
    scene->delegate()->openURLContexts(scene, {url});
    return true;
  }
  auto d = delegate();
  return d && d->openURL(*this, url, options);
}

bool Application::continueUserActivity(const std::shared_ptr<UserActivity>& activity,
                                       RestorationHandler handler) {
  if (!activity) return false;
  if (auto scene = sceneWithDelegate()) {
    scene->delegate()->continueUserActivity(scene, activity);
    return true;
  }
  auto d = delegate();
  return d && d->continueUserActivity(*this, activity, std::move(handler));
}

void Application::terminate(int status) {
  // Runs on the main queue whatever the calling thread; `this` is the shared instance, which is
  // never destroyed.
  dispatch::mainQueue().async([this, status] {
    if (auto d = delegate()) d->willTerminate(*this);
    dispatch::mainQueue().stop(status);
  });
}

}  // namespace kestrel::uikit
