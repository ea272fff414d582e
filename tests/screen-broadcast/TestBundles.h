// Real bundle folders for the screen broadcast tests: an app with its Info.plist,
// Entitlements.plist and PlugIns folder, in a temporary device root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"

namespace kestrel::testing {

namespace fs = std::filesystem;
using foundation::Value;

inline void writePlist(const fs::path& file, const Value::Dictionary& dict) {
  auto bytes = foundation::serializePropertyList(Value(dict), foundation::PropertyListFormat::xml);
  ASSERT_TRUE(bytes);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// A temporary device root holding an app bundle; the main bundle points at the app while alive.
class TestApp {
 public:
  TestApp() {
    char tmpl[] = "/tmp/ksbXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root = tmpl;
    app = root / "Kestrel.app";
    fs::create_directories(app);
    ::setenv("KESTREL_DEVICE_ROOT", (root / "dev").c_str(), 1);
    foundation::Bundle::setMainBundlePath(app);
  }
  ~TestApp() {
    foundation::Bundle::setMainBundlePath(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  void info(const Value::Dictionary& dict) { writePlist(app / "Info.plist", dict); reload(); }
  void grantGroup(const std::string& group) {
    writePlist(app / "Entitlements.plist",
               {{"com.apple.security.application-groups", Value(Value::Array{Value(group)})}});
    reload();
  }
  // A bundle in PlugIns; no identifier when `id` is empty and `withId` false.
  void plugIn(const std::string& folder, const std::optional<std::string>& id) {
    fs::create_directories(app / "PlugIns" / folder);
    Value::Dictionary d{{"CFBundleName", folder}};
    if (id) d["CFBundleIdentifier"] = *id;
    writePlist(app / "PlugIns" / folder / "Info.plist", d);
  }
  void plainFile(const std::string& name) {
    fs::create_directories(app / "PlugIns");
    std::ofstream(app / "PlugIns" / name) << "not a bundle";
  }
  // Bundle::main() keeps what it read: point it at the app again to read the new files.
  void reload() { foundation::Bundle::setMainBundlePath(app); }

  fs::path root, app;
};

}  // namespace kestrel::testing
