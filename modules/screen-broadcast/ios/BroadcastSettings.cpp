/*
 * Works out the broadcast channel from operations passed in as values. computeChannel reads two
 * text keys from the info dictionary, checks that the app group has a container, then calls
 * isEmbedded to scan the plug-ins folder for a bundle with the extension's identifier.
 * realSettingsOperations builds the main bundle's operations once, in a function-local static, and
 * hands out the same reference after that.
 */
#include "modules/screen-broadcast/ios/BroadcastSettings.h"

#include <system_error>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"

namespace kestrel::screenbroadcast {

namespace {

// The text under a key; none when the key is missing or holds another kind of value.
std::optional<std::string> textFor(const foundation::Value::Dictionary& info, const char* key) {
  // A key that is present but holds a value other than text counts as missing.
  auto it = info.find(key);
  if (it == info.end() || !it->second.asText()) return std::nullopt;
  return *it->second.asText();
}

SettingsOperations makeRealOperations() {
  using Location = SettingsOperations::Location;
  SettingsOperations ops;
  ops.infoDictionary = []() -> std::optional<foundation::Value::Dictionary> {
    return foundation::Bundle::main()->infoDictionary();
  };
  ops.containerForGroup = [](const std::string& group) {
    return foundation::containerForSecurityApplicationGroup(group);
  };
  ops.builtInPlugInsURL = [] { return foundation::Bundle::main()->builtInPlugInsURL(); };
  // Each listed name is joined to the folder, so every entry is a full path that bundleAt can
  // open. A listing failure gives none, and the error code itself is dropped.
  ops.contentsOfDirectory = [](const Location& folder) -> std::optional<std::vector<Location>> {
    std::error_code error;
    auto names = foundation::contentsOfDirectory(folder, error);
    if (!names) return std::nullopt;
    std::vector<Location> entries;
    entries.reserve(names->size());
    for (auto& name : *names) entries.push_back(folder / name);
    return entries;
  };
  ops.bundleAt = [](const Location& entry) -> SettingsOperations::BundleHandle {
    return foundation::Bundle::atPath(entry);
  };
  // The cast depends on the handle having come from bundleAt above.
  ops.bundleIdentifier = [](const SettingsOperations::BundleHandle& bundle) {
    return static_cast<const foundation::Bundle*>(bundle.get())->bundleIdentifier();
  };
  return ops;
}

}  // namespace

const SettingsOperations& realSettingsOperations() {
  static const SettingsOperations ops = makeRealOperations();
  return ops;
}

bool isEmbedded(const std::string& extensionId, const SettingsOperations& ops) {
  auto folder = ops.builtInPlugInsURL();
  if (!folder) return false;
  auto entries = ops.contentsOfDirectory(*folder);
  if (!entries) return false;
  // Entries that are no bundle, or whose bundle has no identifier, are skipped. The first exact
  // match answers true, and an empty folder answers false.
  for (const auto& entry : *entries) {
    auto bundle = ops.bundleAt(entry);
    if (!bundle) continue;
    auto id = ops.bundleIdentifier(bundle);
    if (!id) continue;
    if (*id == extensionId) return true;
  }
  return false;
}

std::optional<Channel> computeChannel(const SettingsOperations& ops) {
  // A missing info dictionary is replaced by an empty one, so both key lookups fail and the answer
  // is none.
  auto info = ops.infoDictionary().value_or(foundation::Value::Dictionary{});
  auto appGroup = textFor(info, "RTCAppGroupIdentifier");
  if (!appGroup) return std::nullopt;
  auto extensionId = textFor(info, "RTCScreenSharingExtension");
  if (!extensionId) return std::nullopt;
  // The container check runs before the folder scan, so the plug-ins folder is read only for a
  // group that has a container.
  if (!ops.containerForGroup(*appGroup)) return std::nullopt;
  if (!isEmbedded(*extensionId, ops)) return std::nullopt;
  return Channel{std::move(*appGroup), std::move(*extensionId)};
}

}  // namespace kestrel::screenbroadcast
