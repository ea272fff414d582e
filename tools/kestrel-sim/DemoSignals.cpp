/*
 * Sets up synchronous signal handling for a demo run. make() gathers the stop and job-control
 * signals the process does not ignore, together with SIGCONT and SIGCHLD, blocks them, and reads
 * them through one nonblocking signalfd. take() drains that descriptor and records the first stop.
 * pause() lets one job-control signal briefly take its default effect and reports how long the
 * process stood still. endBy() ends the process by the stop it took.
 */
#include "tools/kestrel-sim/DemoSignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/StopSignals.h"

namespace kestrel::sim {

namespace {

constexpr std::array<int, 3> kJobStops{SIGTSTP, SIGTTIN, SIGTTOU};

// Used by take() to tell a job-control stop from the other signals read off the descriptor.
bool isJobStop(int signal) { return std::ranges::find(kJobStops, signal) != kJobStops.end(); }

}  // namespace

std::unique_ptr<DemoSignals> DemoSignals::make(std::string& error) {
  std::unique_ptr<DemoSignals> made(new DemoSignals);
  sigset_t taken;
  sigemptyset(&taken);
  // A signal the process started ignoring is left out of both sets, so it stays ignored and never
  // reaches take().
  for (int signal : foundation::kStopSignals)
    if (!foundation::isIgnored(signal)) sigaddset(&taken, signal);
  for (int signal : kJobStops)
    if (!foundation::isIgnored(signal)) sigaddset(&taken, signal);
  // SIGCONT and SIGCHLD are taken even when ignored: runApp needs both to continue the app's group
  // and to reap it.
  sigaddset(&taken, SIGCONT);
  sigaddset(&taken, SIGCHLD);
  sigset_t blocked = taken;
  made->pipeIgnored_ = foundation::isIgnored(SIGPIPE);
  // SIGPIPE is blocked but never read: it stays pending, so a write to a gone reader returns EPIPE
  // instead of killing the process.
  if (!made->pipeIgnored_) sigaddset(&blocked, SIGPIPE);

  sigset_t before;
  // `before` is kept so that a failing signalfd can restore the mask exactly as it was.
  if (::sigprocmask(SIG_BLOCK, &blocked, &before) != 0) {
    error = std::string("cannot block signals: ") + std::strerror(errno);
    return nullptr;
  }
  // Nonblocking, so take() can drain every queued signal and stop at EAGAIN instead of waiting.
  made->fd_ = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
  if (made->fd_ < 0) {
    error = std::string("cannot take signals: ") + std::strerror(errno);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return nullptr;
  }
  // Blocked first: a child that ends meanwhile is then reaped by us, not by the kernel.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(SIGCHLD, &standard, nullptr);
  return made;
}

DemoSignals::~DemoSignals() {
  if (fd_ >= 0) ::close(fd_);
}

DemoSignals::Taken DemoSignals::take() {
  Taken taken;
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    // A failed or short read (EAGAIN once the queue is empty) ends the drain with what was
    // gathered.
    if (n != static_cast<ssize_t>(sizeof info)) return taken;
    const int signal = static_cast<int>(info.ssi_signo);
    // Only the first stop is kept; a later SIGINT after SIGTERM leaves stop() at SIGTERM.
    if (foundation::isStopSignal(signal) && stop_ == 0) stop_ = signal;
    if (isJobStop(signal) && taken.jobStop == 0) taken.jobStop = signal;
    if (signal == SIGCONT) taken.continued = true;
  }
}

void DemoSignals::stopBy(int signal) {
  if (stop_ == 0) stop_ = signal;
}

std::chrono::steady_clock::duration DemoSignals::pause(int signal) {
  const auto stopped = std::chrono::steady_clock::now();
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Pending while blocked, it stops the process as the block is lifted (its default; no
  // handler of ours is ever set for it); blocked again once continued.
  ::raise(signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  // The interval covers the whole time stopped; runApp adds it to its deadline.
  return std::chrono::steady_clock::now() - stopped;
}

void DemoSignals::endBy(int signal) const {
  // A SIGPIPE the process ignores cannot end it, so the run exits with status 1 instead.
  if (signal == SIGPIPE && pipeIgnored_) std::_Exit(1);
  foundation::endBySignal(signal);
}

}  // namespace kestrel::sim
