#include "platform/foundation/ChildProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

extern char** environ;

namespace kestrel::foundation {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Every descriptor from 3 on closes at the exec. Async-signal-safe.
void closeOthersOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit limit {};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// What the child writes into the report pipe: kSetUp once its set-up is done, just before its
// final mask and its exec; the error number of its set-up or of its exec when that fails. No
// error number is 0.
constexpr int kSetUp = 0;

// Puts back to SIG_DFL every signal the caller handles, and those listed even when ignored: a
// handler of the caller's is the caller's and never runs in the child. Async-signal-safe.
int defaultDispositions(const std::vector<int>& listed) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    // The few the C library keeps for itself answer an error: they stay its own.
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &fallback, nullptr) != 0) return errno;
  }
  for (int sig : listed)
    if (::sigaction(sig, &fallback, nullptr) != 0) return errno;
  return 0;
}

// Ends the child by `signal` at its default, every signal being blocked. Async-signal-safe.
void endBy(int signal) {
  ::signal(signal, SIG_DFL);
  ::kill(::getpid(), signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// The child's side, between the fork and the exec, with every signal blocked: only
// async-signal-safe calls. Answers the error number of what failed (the exec answers only then).
int becomeChild(const ChildProcess& c, pid_t parent, const sigset_t& mask, int report,
                char* const* argv, char* const* envp) {
  if (const int err = defaultDispositions(c.defaultSignals); err != 0) return err;
  if (c.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, c.parentDeathSignal) != 0) return errno;
    // The parent may have ended before the signal was set: then it never comes.
    if (::getppid() != parent) {
      endBy(c.parentDeathSignal);
      return ESRCH;
    }
  }
  if (c.ownProcessGroup && ::setpgid(0, 0) != 0) return errno;
  const int targets[] = {0, 1, 2};
  const int sources[] = {c.standardInput, c.standardOutput, c.standardError};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] < 0) continue;
    // dup2 onto itself would keep close-on-exec: the flag is cleared by hand then.
    if (sources[i] == targets[i]) {
      if (::fcntl(targets[i], F_SETFD, 0) != 0) return errno;
    } else if (::dup2(sources[i], targets[i]) < 0) {
      return errno;
    }
  }
  closeOthersOnExec();
  if (::write(report, &kSetUp, sizeof kSetUp) != static_cast<ssize_t>(sizeof kSetUp)) return errno;
  // Last: a signal pending since the fork comes through here, to the program's dispositions.
  if (::sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) return errno;
  ::execve(c.program.c_str(), argv, envp);
  return errno;
}

// Reads the child's report until its exec closes the pipe or it ends: 0 once the program runs;
// else the error number of its set-up or exec, or ECHILD when it ended before its set-up was done.
int awaitExec(int report) {
  int words[2] = {};
  char* const bytes = reinterpret_cast<char*>(words);
  std::size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = ::read(report, bytes + got, sizeof words - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Each word is written whole (far below PIPE_BUF), so none comes in part.
  const std::size_t count = got / sizeof(int);
  if (count == 0) return ECHILD;
  if (words[0] != kSetUp) return words[0];
  return count == 2 ? words[1] : 0;
}

void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int ChildProcess::start(pid_t& pid) const {
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = environment;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  // The child's report comes back through this pipe; the exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Every signal waits until the child has put the caller's handlers aside.
  sigset_t all;
  sigset_t callers;
  sigfillset(&all);
  if (const int err = ::pthread_sigmask(SIG_SETMASK, &all, &callers); err != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  const sigset_t& childMask = signalMask ? *signalMask : callers;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const int err = becomeChild(*this, parent, childMask, report[1], argv.data(), envp.data());
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return forkError;
  }
  const int err = awaitExec(report[0]);
  ::close(report[0]);
  if (err != 0) {
    reap(child);
    return err;
  }
  pid = child;
  return 0;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace kestrel::foundation
