/*
 * Turns the process's command line into launch events. parseLaunchArguments walks the list once,
 * takes the value after each of its three options and attaches --webpage-url to the user activity
 * right before it. processArguments supplies the list from /proc/self/cmdline.
 */
#include "platform/host/LaunchArguments.h"

#include <cstdio>

namespace kestrel::host {

LaunchArguments parseLaunchArguments(const std::vector<std::string>& arguments) {
  LaunchArguments out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a != "--open-url" && a != "--user-activity" && a != "--webpage-url") continue;
    // An option in last place has no value; it is reported and the loop ends.
    if (i + 1 >= arguments.size()) {
      out.problems.push_back(a + " needs a value");
      continue;
    }
    // The next argument is consumed whatever it is: "--open-url --user-activity x" opens
    // "--user-activity" and leaves "x" ignored.
    const std::string& value = arguments[++i];
    if (a == "--open-url") {
      out.events.push_back({LaunchEvent::Kind::openURL, value, std::nullopt});
    } else if (a == "--user-activity") {
      out.events.push_back({LaunchEvent::Kind::userActivity, value, std::nullopt});
    } else if (!out.events.empty() && out.events.back().kind == LaunchEvent::Kind::userActivity) {
      out.events.back().webpageURL = value;
    } else {
      out.problems.push_back("--webpage-url " + value + " follows no --user-activity");
    }
  }
  return out;
}

std::vector<std::string> processArguments() {
  std::string all;
  // When the file cannot be opened, the text stays empty and the result is an empty list.
  if (std::FILE* f = std::fopen("/proc/self/cmdline", "rbe")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, n);
    std::fclose(f);
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  // Splits on NUL: "app\0--open-url\0x\0" gives app, --open-url and x. The final NUL adds no empty
  // entry.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Drops the program name.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace kestrel::host
