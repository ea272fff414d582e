// RPSystemBroadcastPickerView: a view holding one button; a tap on the button opens the system's
// broadcast selection, which here starts the preferred extension at once through the current
// broadcast starter (BroadcastStarter.h). With no preferred extension a tap starts nothing.
//
// Threads: main thread, like every view. Ownership: the picker holds its button as a subview.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/Button.h"
#include "platform/uikit/View.h"

namespace kestrel::replaykit {

class SystemBroadcastPickerView : public uikit::View {
 public:
  // A picker with its button as its one subview, filling its bounds.
  static std::shared_ptr<SystemBroadcastPickerView> create(uikit::CGRect frame);
  explicit SystemBroadcastPickerView(uikit::CGRect frame) : View(frame) {}

  // The extension's bundle identifier that the selection presets; none at creation.
  const std::optional<std::string>& preferredExtension() const { return preferredExtension_; }
  void setPreferredExtension(std::optional<std::string> id) { preferredExtension_ = std::move(id); }

  // Whether the selection offers a microphone switch; true at creation.
  bool showsMicrophoneButton() const { return showsMicrophoneButton_; }
  void setShowsMicrophoneButton(bool shows) { showsMicrophoneButton_ = shows; }

  // How many times the picker's own button was tapped.
  int tapCount() const { return tapCount_; }

 private:
  void buttonTapped();

  std::optional<std::string> preferredExtension_;
  bool showsMicrophoneButton_ = true;
  int tapCount_ = 0;
};

}  // namespace kestrel::replaykit
