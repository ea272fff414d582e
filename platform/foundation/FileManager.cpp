/*
 * Implements the device-root lookup, app-group container grants and directory listing. A container
 * request checks in turn that the identifier is one path component, that the bundle's entitlements
 * list it, and that makePrivateDirectory can make the path under deviceRoot(); that function
 * recurses up to the first ancestor that exists. Listings call opendir and readdir directly, so
 * that a read error after some entries can be told apart from the end of the directory.
 */
#include "platform/foundation/FileManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/foundation/Bundle.h"

namespace kestrel::foundation {
namespace {

// Rejecting "." and ".." and any slash keeps the container exactly one level under AppGroups;
// "a/b" would nest deeper and ".." would resolve to the device root itself.
bool isPlainComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Only an array of text values under the key can grant; a missing key, a value that is not an
// array, or elements that are not text grant nothing.
bool grantsGroup(const Bundle& bundle, std::string_view group) {
  auto it = bundle.entitlements().find("com.apple.security.application-groups");
  if (it == bundle.entitlements().end()) return false;
  const auto* groups = it->second.asArray();
  if (!groups) return false;
  for (const auto& g : *groups)
    if (const auto* text = g.asText(); text && *text == group) return true;
  return false;
}

}  // namespace

std::filesystem::path deviceRoot() {
  // An empty KESTREL_DEVICE_ROOT counts as unset; with uid 1000 and no XDG_RUNTIME_DIR the result
  // is /tmp/kestrel-1000.
  if (const char* root = std::getenv("KESTREL_DEVICE_ROOT"); root && *root) return root;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = (runtime && *runtime) ? runtime : "/tmp";
  return base / ("kestrel-" + std::to_string(::getuid()));
}

bool makePrivateDirectory(const std::filesystem::path& path) {
  struct stat st {};
  // An existing path answers true only when it is a directory; a plain file there gives false and
  // nothing is created.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Parents are made first, recursing until stat finds one that exists; the parent_path() != path
  // test stops at the root, whose parent is itself.
  if (path.has_parent_path() && path.parent_path() != path &&
      !makePrivateDirectory(path.parent_path()))
    return false;
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // Another process may have made it meanwhile.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> containerForSecurityApplicationGroup(std::string_view group,
                                                                          const Bundle* bundle) {
  if (!isPlainComponent(group)) return std::nullopt;
  // Keeps the main bundle alive until the call returns when the caller passed none.
  std::shared_ptr<const Bundle> main;
  if (!bundle) {
    main = Bundle::main();
    bundle = main.get();
  }
  if (!grantsGroup(*bundle, group)) return std::nullopt;
  auto container = deviceRoot() / "AppGroups" / std::string(group);
  if (!makePrivateDirectory(container)) return std::nullopt;
  return container;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& path,
                                                            std::error_code& error) {
  error.clear();
  // closedir is the deleter, so the stream is closed on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // A null readdir result means either the end or an error, so errno is cleared before each call
    // and checked once the loop ends.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (errno != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return names;
}

}  // namespace kestrel::foundation
