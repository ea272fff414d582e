// A button: a view that runs its target-actions for control events (a completed tap is
// touch-up-inside).
//
// Threads: main thread, like every view. Ownership: targets are not retained (as in UIKit); an
// action whose target has gone is skipped. Closure actions are held by the button.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/uikit/View.h"

namespace kestrel::uikit {

// UIControlEvents bits.
enum ControlEvents : std::uint64_t {
  controlEventTouchDown = 1u << 0,
  controlEventTouchUpInside = 1u << 6,  // 64: the actions of a completed tap
  controlEventValueChanged = 1u << 12,
};

class Button : public View {
 public:
  using Action = std::function<void(foundation::Object& target, Button& sender)>;

  static std::shared_ptr<Button> create(CGRect frame = {});
  explicit Button(CGRect frame = {}) : View(frame) {}

  // Target-action: runs `action` with the target while the target lives.
  void addTarget(std::weak_ptr<foundation::Object> target, Action action, std::uint64_t events);
  // A closure action, held by the button.
  void addAction(std::function<void(Button& sender)> action, std::uint64_t events);
  // Removes every action registered for any of `events`.
  void removeActions(std::uint64_t events);

  // Runs, in the order added, every action registered for any of `events`.
  void sendActionsForControlEvents(std::uint64_t events);

 private:
  struct Entry {
    bool hasTarget = false;
    std::weak_ptr<foundation::Object> target;
    Action targetAction;
    std::function<void(Button&)> action;
    std::uint64_t events = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace kestrel::uikit
