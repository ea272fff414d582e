/*
 * Builds Bundle objects from a directory's property lists and keeps the one cached main bundle.
 * The constructor reads both files through readDictionary, which turns every failure into an empty
 * dictionary; it keeps the Info.plist failure and discards the Entitlements.plist one. main()
 * resolves and caches the main bundle under a mutex, and setMainBundlePath swaps the override and
 * drops the cache.
 */
#include "platform/foundation/Bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/foundation/PropertyList.h"

namespace kestrel::foundation {
namespace {

// The file's top-level dictionary; empty, with `error` set, when there is none.
Value::Dictionary readDictionary(const std::filesystem::path& file,
                                 std::optional<PropertyListError>& error) {
  PropertyListError failure;
  auto value = readPropertyList(file, failure);
  // A failed read passes on readPropertyList's own report; a value that is not a dictionary gets
  // kind notDictionary instead.
  if (!value) {
    error = std::move(failure);
    return {};
  }
  if (!value->isDictionary()) {
    error = PropertyListError{PropertyListError::Kind::notDictionary, file,
                              "its top level is not a dictionary"};
    return {};
  }
  return *value->asDictionary();
}

Value::Dictionary readDictionary(const std::filesystem::path& file) {
  std::optional<PropertyListError> ignored;
  return readDictionary(file, ignored);
}

std::filesystem::path executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc/self/exe, the current directory is used instead. If that fails too, the
  // error_code form of current_path yields an empty path.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

struct MainBundleState {
  std::mutex mutex;
  std::optional<std::filesystem::path> override;
  std::shared_ptr<const Bundle> bundle;
};

MainBundleState& mainState() {
  static MainBundleState state;
  return state;
}

}  // namespace

Bundle::Bundle(std::filesystem::path path)
    : path_(std::move(path)),
      info_(readDictionary(path_ / "Info.plist", infoError_)),
      entitlements_(readDictionary(path_ / "Entitlements.plist")) {}

std::shared_ptr<const Bundle> Bundle::main() {
  auto& state = mainState();
  std::lock_guard lock(state.mutex);
  // Once built, the same shared bundle is returned on every call until setMainBundlePath clears
  // it.
  if (state.bundle) return state.bundle;
  std::filesystem::path path;
  if (state.override) {
    path = *state.override;
  } else if (const char* env = std::getenv("KESTREL_MAIN_BUNDLE"); env && *env) {
    path = env;
  } else {
    path = executableDirectory();
  }
  state.bundle = std::make_shared<const Bundle>(path);
  return state.bundle;
}

void Bundle::setMainBundlePath(std::optional<std::filesystem::path> path) {
  auto& state = mainState();
  std::lock_guard lock(state.mutex);
  state.override = std::move(path);
  // Bundles handed out earlier stay valid through their own shared_ptrs; only later main() calls
  // see the new path.
  state.bundle.reset();
}

std::shared_ptr<const Bundle> Bundle::atPath(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a regular file counts: a directory named Info.plist, or an error while probing, gives
  // null.
  if (!std::filesystem::is_regular_file(path / "Info.plist", ec)) return nullptr;
  return std::make_shared<const Bundle>(path);
}

const Value* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = info_.find(key);
  return it == info_.end() ? nullptr : &it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  const Value* v = objectForInfoDictionaryKey("CFBundleIdentifier");
  if (!v || !v->isText()) return std::nullopt;
  return *v->asText();
}

std::optional<std::filesystem::path> Bundle::urlForResource(std::string_view name,
                                                            std::string_view extension) const {
  if (name.empty()) return std::nullopt;
  std::string file(name);
  // For example, name icon with extension png looks for path_/icon.png, and an empty extension
  // adds no dot. exists accepts a directory as well.
  if (!extension.empty()) {
    file += '.';
    file += extension;
  }
  auto candidate = path_ / file;
  std::error_code ec;
  if (!std::filesystem::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> Bundle::builtInPlugInsURL() const {
  auto plugins = path_ / "PlugIns";
  std::error_code ec;
  if (!std::filesystem::is_directory(plugins, ec)) return std::nullopt;
  return plugins;
}

}  // namespace kestrel::foundation
