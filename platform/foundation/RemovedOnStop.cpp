#include "platform/foundation/RemovedOnStop.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/foundation/StopSignals.h"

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

// Whether stops are held: kStopping once a stop is being carried out; otherwise the number of
// holds times kOneHold plus the first signal that came while held (0 for none). One atomic, so
// that the handler on any thread and the holders agree without locks.
constexpr int kStopping = -1;
constexpr int kOneHold = 256;  // above every signal number
std::atomic<int> stops{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Whether a stop now ends the process with status 0 (stopsEndInSuccess).
std::atomic<bool> stopsSucceed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Removes the held files and ends the process by `signal`, or with status 0 once its work is
// done. Only async-signal-safe calls here.
void carryOut(int signal, bool inHandler) {
  for (Slot& slot : slots)
    if (slot.state.load(std::memory_order_acquire) == kHeld) ::unlinkat(slot.folder, slot.name, 0);
  if (stopsSucceed.load(std::memory_order_acquire)) ::_exit(0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // In the handler the signal is blocked until it returns, and then ends the process; outside
  // it, any thread that lets it through ends the process.
  if (inHandler)
    ::raise(signal);
  else
    ::kill(::getpid(), signal);
}

void onStop(int signal) {
  const int savedErrno = errno;
  int state = stops.load(std::memory_order_acquire);
  for (;;) {
    if (state == kStopping) break;  // another thread is carrying out a stop
    if (state >= kOneHold) {
      // Held: the first stop is remembered for the release.
      if (state % kOneHold != 0 ||
          stops.compare_exchange_weak(state, state + signal, std::memory_order_acq_rel))
        break;
      continue;
    }
    if (stops.compare_exchange_weak(state, kStopping, std::memory_order_acq_rel)) {
      carryOut(signal, true);
      break;
    }
  }
  errno = savedErrno;
}

void installHandlers() {
  for (int signal : kStopSignals) {
    // A process that ignores a stop (as under nohup) or handles it itself keeps its choice.
    if (!isAtDefault(signal)) continue;
    struct sigaction handler {};
    handler.sa_handler = onStop;
    sigemptyset(&handler.sa_mask);
    for (int other : kStopSignals) sigaddset(&handler.sa_mask, other);
    // No SA_RESETHAND: a stop that is held leaves the handler in place for the next one.
    handler.sa_flags = SA_RESTART;
    ::sigaction(signal, &handler, nullptr);
  }
}

void installOnce() {
  static std::once_flag installed;
  std::call_once(installed, installHandlers);
}

void release(int slot) {
  if (slot >= 0) slots[slot].state.store(kFree, std::memory_order_release);
}

}  // namespace

RemovedOnStop::RemovedOnStop(int folder, const std::string& name) {
  installOnce();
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

bool holdStops() {
  installOnce();
  int state = stops.load(std::memory_order_acquire);
  do {
    if (state == kStopping) return false;
  } while (!stops.compare_exchange_weak(state, state + kOneHold, std::memory_order_acq_rel));
  return true;
}

void releaseStops() {
  int state = stops.load(std::memory_order_acquire);
  for (;;) {
    if (state < kOneHold) return;  // stopping, or not held
    const int held = state % kOneHold;
    const int next = state >= 2 * kOneHold ? state - kOneHold : held != 0 ? kStopping : 0;
    if (!stops.compare_exchange_weak(state, next, std::memory_order_acq_rel)) continue;
    if (next == kStopping) carryOut(held, false);
    return;
  }
}

void stopsEndInSuccess() {
  installOnce();
  stopsSucceed.store(true, std::memory_order_release);
}

}  // namespace kestrel::foundation
