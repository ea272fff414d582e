#include "platform/replaykit/SystemBroadcastPickerView.h"

#include "platform/replaykit/BroadcastStarter.h"

namespace kestrel::replaykit {

std::shared_ptr<SystemBroadcastPickerView> SystemBroadcastPickerView::create(uikit::CGRect frame) {
  auto picker = std::make_shared<SystemBroadcastPickerView>(frame);
  auto button = uikit::Button::create(uikit::makeRect(0, 0, frame.size.width, frame.size.height));
  // The button keeps its picker weakly: a tap after the picker has gone does nothing.
  button->addTarget(
      picker,
      [](foundation::Object& target, uikit::Button&) {
        static_cast<SystemBroadcastPickerView&>(target).buttonTapped();
      },
      uikit::controlEventTouchUpInside);
  picker->addSubview(button);
  return picker;
}

void SystemBroadcastPickerView::buttonTapped() {
  ++tapCount_;
  if (!preferredExtension_) return;
  currentBroadcastStarter()->startBroadcast(*preferredExtension_);
}

}  // namespace kestrel::replaykit
