// The shared application: its delegate, its connected scenes (in no defined order) and the key
// window.
//
// Threads: the application's scenes and windows are user-interface objects of the main thread;
// its own fields are also guarded by a lock, so reading them elsewhere is safe (the objects
// read are still the main thread's). Ownership: the application holds its delegate and its
// connected scenes; the key window only weakly (its scene holds it).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/foundation/Object.h"
#include "platform/uikit/Delegates.h"
#include "platform/uikit/UserActivity.h"

namespace kestrel::uikit {

class Scene;
class Window;

class Application : public foundation::Object {
 public:
  // UIApplication.shared: one per process, never destroyed.
  static Application& shared();

  std::shared_ptr<ApplicationDelegate> delegate() const;
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  // The connected scenes. An unordered set: callers must not rely on any order.
  std::unordered_set<std::shared_ptr<Scene>> connectedScenes() const;
  // Connects a scene, then tells its delegate (willConnect), if it has one.
  void connectScene(const std::shared_ptr<Scene>& scene);
  // Disconnects a scene (its delegate hears didDisconnect); its windows stop being key.
  void disconnectScene(const std::shared_ptr<Scene>& scene);
  // Disconnects every scene and forgets the delegate: a fresh application.
  void reset();

  // The key window, or null. Set through Window::makeKeyWindow().
  std::shared_ptr<Window> keyWindow() const;
  void setKeyWindow(const std::shared_ptr<Window>& window);

  // Delivers an opened URL as the system would: to the delegate of a connected scene that has
  // one, else to the application delegate. Answers whether anyone was there to take it (for a
  // scene, whether it had a delegate; for the application delegate, its answer). Main thread.
  bool open(const std::string& url, const OpenURLOptions& options = {});
  // Delivers a continued user activity the same way. Main thread.
  bool continueUserActivity(const std::shared_ptr<UserActivity>& activity,
                            RestorationHandler handler = {});

  // Ends the main loop with `status` (the delegate hears willTerminate first). Any thread.
  void terminate(int status = 0);

 private:
  Application() = default;
  std::shared_ptr<Scene> sceneWithDelegate() const;

  mutable std::mutex mutex_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::unordered_set<std::shared_ptr<Scene>> scenes_;
  std::weak_ptr<Window> keyWindow_;
};

}  // namespace kestrel::uikit
