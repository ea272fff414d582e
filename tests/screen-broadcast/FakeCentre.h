// A fake Darwin notification centre for the module tests: keeps registrations, counts the calls,
// delivers on the calling thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "modules/screen-broadcast/ios/ScreenBroadcastModule.h"
#include "platform/foundation/DarwinNotificationCenter.h"

namespace kestrel::testing {

class FakeCentre {
 public:
  using Callback = foundation::DarwinNotificationCenter::Callback;
  struct Registration {
    const void* observer;
    Callback callback;
    std::string name;
  };

  void add(const void* observer, Callback cb, std::string name) {
    std::lock_guard lock(mutex_);
    ++adds_;
    registrations_.push_back({observer, cb, std::move(name)});
  }
  void removeEvery(const void* observer) {
    std::lock_guard lock(mutex_);
    ++removes_;
    std::erase_if(registrations_, [&](const Registration& r) { return r.observer == observer; });
  }
  // Calls every registration of `name`, as the centre's receive thread would.
  void post(const std::string& name) {
    for (auto& r : snapshot())
      if (r.name == name) r.callback(dummy_, r.observer, name, nullptr, nullptr);
  }
  std::vector<Registration> snapshot() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  int adds() const {
    std::lock_guard lock(mutex_);
    return adds_;
  }
  int removes() const {
    std::lock_guard lock(mutex_);
    return removes_;
  }
  foundation::DarwinNotificationCenter& dummy() { return dummy_; }

  // Module environment parts that reach this centre.
  void install(ScreenBroadcastModule::Environment& env) {
    env.addObserver = [this](const void* o, Callback cb, std::string n) { add(o, cb, std::move(n)); };
    env.removeEveryObserver = [this](const void* o) { removeEvery(o); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
  int adds_ = 0;
  int removes_ = 0;
  // Only passed to callbacks, never used: it binds nothing until something observes on it.
  foundation::DarwinNotificationCenter dummy_{std::filesystem::path("/nonexistent-kestrel")};
};

}  // namespace kestrel::testing
