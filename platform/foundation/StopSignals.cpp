#include "platform/foundation/StopSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kestrel::foundation {

namespace {

// Whether the signal's disposition is `handler` now (a plain one, not an SA_SIGINFO handler).
bool hasDisposition(int signal, sighandler_t handler) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == handler;
}

}  // namespace

bool isStopSignal(int signal) {
  return std::ranges::find(kStopSignals, signal) != kStopSignals.end();
}

bool isIgnored(int signal) { return hasDisposition(signal, SIG_IGN); }

bool isAtDefault(int signal) { return hasDisposition(signal, SIG_DFL); }

void endBySignal(int signal) {
  std::fflush(nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Sent to this thread only, so no other thread (one in sigwait, say) takes it; blocked here, it
  // waits for the unblock.
  ::raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
}

}  // namespace kestrel::foundation
