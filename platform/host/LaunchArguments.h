// Events that the app's command line asks to deliver once it runs, as the system would deliver
// them to a running app:
//   --open-url URL              open URL (repeatable)
//   --user-activity TYPE        continue a user activity of that type (repeatable)
//   --webpage-url URL           the webpage URL of the --user-activity before it
// They are delivered in the order given. Other arguments are left alone (the system passes its
// own); an option without its value is reported in `problems` and skipped.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrel::host {

struct LaunchEvent {
  enum class Kind { openURL, userActivity };
  Kind kind = Kind::openURL;
  std::string value;                      // the URL, or the activity type
  std::optional<std::string> webpageURL;  // user activities only
};

struct LaunchArguments {
  std::vector<LaunchEvent> events;
  std::vector<std::string> problems;
};

LaunchArguments parseLaunchArguments(const std::vector<std::string>& arguments);

// This process's arguments after the program name (from /proc/self/cmdline); empty when they
// cannot be read.
std::vector<std::string> processArguments();

}  // namespace kestrel::host
