// A fresh simulated device for one test: its root in KESTREL_DEVICE_ROOT (for this process and
// the extensions it spawns) and an observer of the broadcast notifications.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "tests/bundle/TempDir.h"
#include "tests/e2e-extension/Extension.h"

namespace kestrel::testing {

// Gives each test a fresh TempDir as its device root and records every broadcast notification it
// is subscribed to. Observer callbacks and the test body both touch the list, so the mutex guards
// it.
class DeviceFixture : public ::testing::Test {
 protected:
  // Notification names and the container path are built from this, as in
  // "group.com.kestrel.app.broadcast.started".
  static constexpr const char* group = "group.com.kestrel.app";
  TempDir root;
  std::mutex mutex;
  // Names in arrival order, duplicates kept.
  std::vector<std::string> notifications;

  // Overwrite is 1, so a root left by an earlier test or by the outer environment is replaced. The
  // observers are added before any test code runs, so no announcement is missed.
  void SetUp() override {
    ::setenv("KESTREL_DEVICE_ROOT", root.path().c_str(), 1);
    observe(std::string(group) + ".broadcast.started");
    observe(std::string(group) + ".broadcast.stopped");
  }
  // Removes every observer owned by this fixture, including any a test added itself through
  // observe, so no callback is left holding a pointer to a destroyed fixture.
  void TearDown() override { foundation::DarwinNotificationCenter::shared().removeEveryObserver(this); }

  void observe(const std::string& name) {
    // ASSERT_TRUE in a void helper returns from observe only. The test then continues, with a
    // recorded failure.
    ASSERT_TRUE(foundation::DarwinNotificationCenter::shared().addObserver(
        this,
        [this](foundation::DarwinNotificationCenter&, const void*, std::string_view n, const void*,
               const foundation::Value::Dictionary*) {
          std::lock_guard lock(mutex);
          notifications.emplace_back(n);
        },
        name));
  }
  // Returns a copy taken under the lock, so callers can loop over it while callbacks keep
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return notifications;
  }
  // Polls every 5 ms for an exact name anywhere in the list, so a notification that arrived before
  // the call also counts.
  bool waitSeen(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& n : seen())
        if (n == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Each call makes sure AppGroups/<group> exists under the root. Calling it, even for the socket
  // path, is what creates the group's container.
  std::filesystem::path container() {
    auto dir = root.path() / "AppGroups" / group;
    foundation::makePrivateDirectory(dir);
    return dir;
  }
  std::string socketPath() { return (container() / "rtc_SSFD").string(); }

  std::unique_ptr<Process> startExtension(std::vector<std::string> args,
                                          std::vector<std::string> env = {}) {
    // The device root always goes to the extension, whatever the caller passed.
    env.push_back("KESTREL_DEVICE_ROOT=" + root.path().string());
    bool languages = false;
    // A caller's KESTREL_LANGUAGES entry is kept even when its value is empty. For example,
    // "KESTREL_LANGUAGES=" suppresses the en-US default.
    for (const auto& e : env) languages = languages || e.starts_with("KESTREL_LANGUAGES=");
    if (!languages) env.emplace_back("KESTREL_LANGUAGES=en-US");
    return spawn(KESTREL_BROADCAST_EXE, std::move(args), env);
  }

  // A bundle of the test's own for the extension (KESTREL_MAIN_BUNDLE), with the principal class.
  std::string bundleWith(std::optional<foundation::Value> appGroup, bool granted) {
    // Always the same directory, so each call overwrites the previous bundle's plists.
    auto dir = root.path() / "bundle";
    std::filesystem::create_directories(dir);
    foundation::Value::Dictionary info{
        {"NSExtension", foundation::Value(foundation::Value::Dictionary{
                            {"NSExtensionPrincipalClass", foundation::Value("SampleHandler")}})}};
    // The identifier is written only when given, and may be any Value type, so tests can store a
    // number or a Boolean.
    if (appGroup) info.emplace("RTCAppGroupIdentifier", *appGroup);
    write(dir / "Info.plist", foundation::Value(info));
    foundation::Value::Array groups;
    // The entitlement lists the group only when it is both given and granted. Otherwise the array
    // is empty.
    if (granted && appGroup) groups.push_back(*appGroup);
    write(dir / "Entitlements.plist",
          foundation::Value(foundation::Value::Dictionary{
              {"com.apple.security.application-groups", foundation::Value(groups)}}));
    return dir.string();
  }

 private:
  static void write(const std::filesystem::path& file, const foundation::Value& value) {
    auto bytes = foundation::serializePropertyList(value, foundation::PropertyListFormat::xml);
    // A failed serialization returns from write only, and no file is written.
    ASSERT_TRUE(bytes);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
};

}  // namespace kestrel::testing
