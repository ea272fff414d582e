#include "platform/foundation/RemovedOnStop.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace kestrel::foundation {

namespace {

constexpr int kSlots = 16;
enum SlotState : int { kFree, kFilling, kHeld };

struct Slot {
  std::atomic<int> state{kFree};
  int folder = AT_FDCWD;
  char name[PATH_MAX];
};
Slot slots[kSlots];

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void onStop(int signal) {
  // Only async-signal-safe calls here.
  for (Slot& slot : slots)
    if (slot.state.load(std::memory_order_acquire) == kHeld) ::unlinkat(slot.folder, slot.name, 0);
  // SA_RESETHAND has put the default back; raised again, the signal ends the process once this
  // handler returns and unblocks it.
  ::raise(signal);
}

void installHandlers() {
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = onStop;
    sigemptyset(&handler.sa_mask);
    for (int other : kStopSignals) sigaddset(&handler.sa_mask, other);
    handler.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(signal, &handler, nullptr);
  }
}

void release(int slot) {
  if (slot >= 0) slots[slot].state.store(kFree, std::memory_order_release);
}

}  // namespace

RemovedOnStop::RemovedOnStop(int folder, const std::string& name) {
  static std::once_flag installed;
  std::call_once(installed, installHandlers);
  if (name.empty() || name.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
      continue;
    slots[i].folder = folder;
    std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
    slots[i].state.store(kHeld, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RemovedOnStop::~RemovedOnStop() { release(slot_); }

RemovedOnStop::RemovedOnStop(RemovedOnStop&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

RemovedOnStop& RemovedOnStop::operator=(RemovedOnStop&& other) noexcept {
  if (this != &other) {
    release(slot_);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

}  // namespace kestrel::foundation
