// Bundles: a directory holding an Info.plist (XML or binary property list).
//
// A Bundle is immutable once made: its Info.plist and Entitlements.plist are read when it is
// made, so any thread may use it. A missing, unreadable or malformed Info.plist gives an empty
// configuration, never a failure; infoError() keeps why, for callers to report.
//
// The main bundle is, in order of precedence: the path given to setMainBundlePath (tests); the
// directory named by the environment variable KESTREL_MAIN_BUNDLE; the directory of the running
// executable. It is never null: without an Info.plist there, its configuration is empty.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"

namespace kestrel::foundation {

class Bundle {
 public:
  // NSBundle.mainBundle. Made on first use and kept until setMainBundlePath changes it.
  static std::shared_ptr<const Bundle> main();
  // Points the main bundle at a directory (none: back to the default); for tests and tools.
  static void setMainBundlePath(std::optional<std::filesystem::path> path);
  // The bundle at a directory; null when the directory holds no Info.plist file.
  static std::shared_ptr<const Bundle> atPath(const std::filesystem::path& path);

  const std::filesystem::path& bundlePath() const { return path_; }
  // The Info.plist's top-level dictionary; empty when it is missing, malformed or no dictionary.
  const Value::Dictionary& infoDictionary() const { return info_; }
  // Why infoDictionary() holds nothing read from the Info.plist: none when the file was read and
  // holds a dictionary; kind `missing` when there is no such file; another kind when the file is
  // there but unusable (unreadable, malformed, no dictionary at its top).
  const std::optional<PropertyListError>& infoError() const { return infoError_; }
  // The value under a key of the Info.plist, or null. Valid as long as the bundle.
  const Value* objectForInfoDictionaryKey(std::string_view key) const;
  // CFBundleIdentifier when it is text; none otherwise.
  std::optional<std::string> bundleIdentifier() const;
  // The file `name.ext` (or `name` with an empty extension) in the bundle; none when absent.
  std::optional<std::filesystem::path> urlForResource(std::string_view name,
                                                      std::string_view extension) const;
  // The PlugIns folder; none when the bundle has none.
  std::optional<std::filesystem::path> builtInPlugInsURL() const;
  // Entitlements.plist's top-level dictionary (the grants of the executable); empty when absent.
  const Value::Dictionary& entitlements() const { return entitlements_; }

  explicit Bundle(std::filesystem::path path);

 private:
  std::filesystem::path path_;
  std::optional<PropertyListError> infoError_;  // before info_: reading info_ sets it
  Value::Dictionary info_;
  Value::Dictionary entitlements_;
};

}  // namespace kestrel::foundation
