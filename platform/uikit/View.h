// A view of the in-process user-interface tree: a frame, direct subviews in order, and a weak
// link to its superview.
//
// Threads: user-interface objects belong to the main thread; nothing here locks. Ownership: a
// superview holds its subviews strongly, a subview holds its superview weakly, so a tree is
// kept alive from its root (a window, held by its scene). Views are always held by
// std::shared_ptr (create() or std::make_shared); a view held otherwise takes no subviews.
#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/uikit/Geometry.h"

namespace kestrel::uikit {

class Window;

class View : public foundation::Object {
 public:
  static std::shared_ptr<View> create(CGRect frame = {});
  explicit View(CGRect frame = {}) : frame_(frame) {}
  ~View() override;

  CGRect frame() const { return frame_; }
  void setFrame(CGRect frame) { frame_ = frame; }

  // Direct subviews, back to front.
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // The view this one is a subview of, or null.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  // The window at the root of this view's tree (the view itself when it is a window), or null.
  std::shared_ptr<Window> window() const;

  // Adds `view` on top of the other subviews; it first leaves any superview it had. Adding a
  // view to itself or to one of its own descendants is refused.
  void addSubview(const std::shared_ptr<View>& view);
  // Leaves the superview; nothing when there is none.
  void removeFromSuperview();

  std::shared_ptr<View> sharedView() { return std::static_pointer_cast<View>(shared_from_this()); }

 private:
  CGRect frame_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
};

}  // namespace kestrel::uikit
