#include "platform/foundation/ChildProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// The child's side, between the fork and the exec: only async-signal-safe calls. Answers the
// error number of what failed (the exec answers only then).
int becomeChild(const ChildProcess& c, pid_t parent, char* const* argv, char* const* envp) {
  if (c.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, c.parentDeathSignal) != 0) return errno;
    // The parent may have ended before the signal was set: then it never comes.
    if (::getppid() != parent) {
      ::signal(c.parentDeathSignal, SIG_DFL);
      ::kill(::getpid(), c.parentDeathSignal);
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
  for (int sig : c.defaultSignals) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    if (::sigaction(sig, &fallback, nullptr) != 0) return errno;
  }
  if (c.signalMask && ::sigprocmask(SIG_SETMASK, &*c.signalMask, nullptr) != 0) return errno;
  ::execve(c.program.c_str(), argv, envp);
  return errno;
}

}  // namespace

int ChildProcess::start(pid_t& pid) const {
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = environment;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  // The child's failure before its exec comes back through this pipe; the exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (child == 0) {
    ::close(report[0]);
    const int err = becomeChild(*this, parent, argv.data(), envp.data());
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err) && err != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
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
