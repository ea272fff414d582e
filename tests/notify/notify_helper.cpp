// A second process for the notification centre's tests.
//   notify_helper post NAME...   posts each name once, then exits 0
//   notify_helper observe NAME   prints "ready", then "got NAME" at the first delivery and exits 0;
//                                exits 1 when nothing comes within 20 seconds
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/foundation/DarwinNotificationCenter.h"

using kestrel::foundation::DarwinNotificationCenter;

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  auto& center = DarwinNotificationCenter::shared();
  const std::string mode = argv[1];
  if (mode == "post") {
    for (int i = 2; i < argc; ++i) center.postNotification(argv[i]);
    return 0;
  }
  if (mode != "observe") return 64;
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  static int observer;
  const bool ok = center.addObserver(
      &observer,
      [&](DarwinNotificationCenter&, const void*, std::string_view name, const void*,
          const kestrel::foundation::Value::Dictionary*) {
        std::printf("got %.*s\n", static_cast<int>(name.size()), name.data());
        std::fflush(stdout);
        std::lock_guard lock(m);
        got = true;
        cv.notify_all();
      },
      argv[2]);
  if (!ok) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  std::unique_lock lock(m);
  const bool delivered = cv.wait_for(lock, std::chrono::seconds(20), [&] { return got; });
  lock.unlock();
  center.removeEveryObserver(&observer);
  return delivered ? 0 : 1;
}
