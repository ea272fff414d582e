// A window: the root view of a tree, shown in a window scene. One window of the application is
// the key window.
//
// Threads: main thread. Ownership: the scene holds its windows strongly; a window holds its scene
// weakly. The application keeps the key window weakly.
#pragma once

#include <memory>

#include "platform/uikit/View.h"

namespace kestrel::uikit {

class WindowScene;

class Window : public View {
 public:
  // A window in `scene` (which may be null: a window in no scene), listed after its other windows.
  static std::shared_ptr<Window> create(const std::shared_ptr<WindowScene>& scene,
                                        CGRect frame = makeRect(0, 0, 390, 844));
  explicit Window(CGRect frame) : View(frame) {}

  std::shared_ptr<WindowScene> windowScene() const { return scene_.lock(); }
  // Moves the window to another scene (null: to none). A key window that leaves its scene stops
  // being key.
  void setWindowScene(const std::shared_ptr<WindowScene>& scene);

  bool isKeyWindow() const;
  // Makes this the application's key window; the window that was key stops being key.
  void makeKeyWindow();
  void makeKeyAndVisible() { makeKeyWindow(); }

 private:
  friend class WindowScene;
  std::weak_ptr<WindowScene> scene_;
};

}  // namespace kestrel::uikit
