// The source and build folders of the tree under test. ctest hands them to every test in
// KESTREL_SOURCE_DIR and KESTREL_BUILD_DIR; a test binary run by hand needs them set the same way.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrel::testing {

// The folder that `variable` names. Unset or empty, the calling test fails with one line that
// says what to set (GoogleTest reports the exception's text), instead of reading a null name.
inline std::filesystem::path folderFromEnvironment(const char* variable, const char* folder) {
  const char* value = std::getenv(variable);
  if (value && *value) return value;
  throw std::runtime_error(std::string("set ") + variable + " to the " + folder +
                           " (ctest sets it)");
}

inline std::filesystem::path buildFolder() {
  return folderFromEnvironment("KESTREL_BUILD_DIR", "build folder");
}

inline std::filesystem::path sourceFolder() {
  return folderFromEnvironment("KESTREL_SOURCE_DIR", "source folder");
}

}  // namespace kestrel::testing
