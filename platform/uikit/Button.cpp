/*
 * Keeps a button's actions in one list, in the order they are added, each with a control-event
 * mask, and runs the ones that match. Target actions hold their target weakly.
 */
#include "platform/uikit/Button.h"

#include <algorithm>

namespace kestrel::uikit {

std::shared_ptr<Button> Button::create(CGRect frame) { return std::make_shared<Button>(frame); }

void Button::addTarget(std::weak_ptr<foundation::Object> target, Action action,
                       std::uint64_t events) {
  // A null function is ignored, so every stored entry has something to call.
  if (!action) return;
  Entry e;
  e.hasTarget = true;
  e.target = std::move(target);
  e.targetAction = std::move(action);
  e.events = events;
  entries_.push_back(std::move(e));
}

void Button::addAction(std::function<void(Button&)> action, std::uint64_t events) {
  if (!action) return;
  Entry e;
  e.action = std::move(action);
  e.events = events;
  entries_.push_back(std::move(e));
}

void Button::removeActions(std::uint64_t events) {
  // An entry registered for several events is removed if any one of them matches.
  std::erase_if(entries_, [events](const Entry& e) { return (e.events & events) != 0; });
}

void Button::sendActionsForControlEvents(std::uint64_t events) {
  // An action may add or remove actions or release views: run a snapshot, keep ourselves alive.
  auto self = weak_from_this().lock();
  auto snapshot = entries_;
  for (auto& e : snapshot) {
    if ((e.events & events) == 0) continue;
    if (!e.hasTarget) {
      e.action(*this);
      continue;
    }
    // An entry whose target has gone is skipped but stays in the list.
    if (auto target = e.target.lock()) e.targetAction(*target, *this);
  }
}

}  // namespace kestrel::uikit
