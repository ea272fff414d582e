// File locations of the simulated device: its root, app-group containers, directory listings.
//
// Plain functions, safe from any thread; they read the environment at each call.
//
// The device root is $KESTREL_DEVICE_ROOT, else ${XDG_RUNTIME_DIR:-/tmp}/kestrel-<uid>. An
// app group's container is <device root>/AppGroups/<group>/, created with mode 0700 on the first
// request; it is granted only to a bundle whose Entitlements.plist lists the group under
// "com.apple.security.application-groups", and only when the identifier is one plain path
// component (not empty, no "/", no NUL, not "." or "..").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrel::foundation {

class Bundle;

std::filesystem::path deviceRoot();

// containerURLForSecurityApplicationGroupIdentifier: the group's shared directory, created on
// first request; none when the bundle (the main bundle when null) is not granted the group, the
// identifier is not a plain component, or the directory cannot be made.
std::optional<std::filesystem::path> containerForSecurityApplicationGroup(
    std::string_view group, const Bundle* bundle = nullptr);

// The names in a directory, in the order the file system lists them, hidden ones included
// ("." and ".." excepted); none with `error` set when the directory cannot be read.
std::optional<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& path,
                                                            std::error_code& error);

// Makes a directory (and missing parents) with mode 0700; true when it exists as a directory.
bool makePrivateDirectory(const std::filesystem::path& path);

}  // namespace kestrel::foundation
