// Broadcast control settings: whether this installation can offer a screen broadcast, and with
// which app group and extension. Worked out once per process from the app's own bundle
// configuration, checked against the app-group container and the plug-ins folder.
//
// The logic takes the six platform operations it needs as values, so that it runs against fakes
// and real bundle folders alike; realSettingsOperations() are the main bundle's. Threads:
// computeChannel may run on any thread; onceChannel() gives one computation per process however
// many threads ask first.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace kestrel::screenbroadcast {

// The app group shared with the extension, and the extension's bundle identifier, exactly as the
// configuration gives them.
struct Channel {
  std::string appGroup;
  std::string extensionId;
  bool operator==(const Channel&) const = default;
};

struct SettingsOperations {
  using Location = std::filesystem::path;
  // An opened bundle, opaque to the logic.
  using BundleHandle = std::shared_ptr<const void>;

  // The main bundle's info dictionary, or none.
  std::function<std::optional<foundation::Value::Dictionary>()> infoDictionary;
  // The container of an app group, or none when the app has no container for it.
  std::function<std::optional<Location>(const std::string& group)> containerForGroup;
  // The main bundle's plug-ins folder, or none.
  std::function<std::optional<Location>()> builtInPlugInsURL;
  // A folder's entries (one level, hidden ones included) in the order listed; none on error.
  std::function<std::optional<std::vector<Location>>(const Location& folder)> contentsOfDirectory;
  // The bundle at an entry, or null when the entry is no bundle.
  std::function<BundleHandle(const Location& entry)> bundleAt;
  // A bundle's identifier, or none.
  std::function<std::optional<std::string>(const BundleHandle& bundle)> bundleIdentifier;
};

// The operations of this process's main bundle and device.
const SettingsOperations& realSettingsOperations();

// Whether a bundle with exactly this identifier lies in the plug-ins folder.
bool isEmbedded(const std::string& extensionId, const SettingsOperations& ops);

// The settings, or none when a key is missing or not text, the app group has no container, or
// the extension is not embedded. Each check runs only when the one before passed.
std::optional<Channel> computeChannel(const SettingsOperations& ops);

// The settings worked out once per process (per source of operations): the first call computes,
// under the thread-safe initialisation of a function-local static; every later call answers the
// stored value without touching the file system.
using OperationsSource = const SettingsOperations& (*)();
template <OperationsSource Source>
const std::optional<Channel>& onceChannel() {
  static const std::optional<Channel> value = computeChannel(Source());
  return value;
}

}  // namespace kestrel::screenbroadcast
