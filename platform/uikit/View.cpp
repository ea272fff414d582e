#include "platform/uikit/View.h"

#include <algorithm>

#include "platform/uikit/Window.h"

namespace kestrel::uikit {

std::shared_ptr<View> View::create(CGRect frame) { return std::make_shared<View>(frame); }

View::~View() {
  // Subviews outlive their superview only if someone else holds them; unlink them.
  for (auto& sub : subviews_) sub->superview_.reset();
}

std::shared_ptr<Window> View::window() const {
  const View* v = this;
  std::shared_ptr<View> holder;  // keeps each ancestor alive while it is looked at
  while (v) {
    if (auto* w = dynamic_cast<const Window*>(v))
      return std::static_pointer_cast<Window>(const_cast<Window*>(w)->shared_from_this());
    holder = v->superview();
    v = holder.get();
  }
  return nullptr;
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || weak_from_this().expired()) return;
  for (auto v = sharedView(); v; v = v->superview())
    if (v == view) return;  // would make a cycle
  if (view->superview().get() == this) {
    // Already ours: move it to the top.
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    std::rotate(it, it + 1, subviews_.end());
    return;
  }
  view->removeFromSuperview();
  subviews_.push_back(view);
  view->superview_ = sharedView();
}

void View::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  auto keep = std::static_pointer_cast<View>(weak_from_this().lock());  // the parent may hold the last reference
  auto& subs = parent->subviews_;
  subs.erase(std::remove(subs.begin(), subs.end(), keep), subs.end());
}

}  // namespace kestrel::uikit
