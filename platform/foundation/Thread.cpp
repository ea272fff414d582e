#include "platform/foundation/Thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

#include "platform/foundation/ThreadLabel.h"

namespace kestrel::foundation {

namespace {

thread_local QualityOfService threadQuality = QualityOfService::defaultClass;

void applyQualityOfService(QualityOfService quality) {
  threadQuality = quality;
  int nice = 0;
  if (quality == QualityOfService::utility) nice = 5;
  if (quality == QualityOfService::background) nice = 10;
  if (nice == 0) return;
  // Per-thread on Linux; lowering priority needs no privilege. Failure leaves it as inherited.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

}  // namespace

bool startDetachedThread(ThreadOptions options, std::function<void()> body) {
  try {
    std::thread thread([options = std::move(options), body = std::move(body)]() mutable {
      setCurrentThreadLabel(options.label);
      applyQualityOfService(options.qualityOfService);
      body();
      body = nullptr;  // let go of what the body held before the thread's own teardown
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

QualityOfService currentQualityOfService() { return threadQuality; }

}  // namespace kestrel::foundation
