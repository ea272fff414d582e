// ChildProcess::start: the signals a child starts with, a signal that comes between its fork and
// its exec, and the failures it answers.
#include "platform/foundation/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/RemovedOnStop.h"
#include "tests/bundle/TempDir.h"

namespace kestrel::foundation {
namespace {

// What a forked child does at once, from the fork's own atfork hook, before any code of
// ChildProcess runs in it, so that it happens between the fork and the exec every time. Set
// only in a scenario process of its own, so the test process's forks are left alone.
// raisedAfterFork: the signal it raises. killParentAfterFork: it kills the process that forked
// it and waits to be handed to a new parent, a parent gone before the child has set it up.
volatile sig_atomic_t raisedAfterFork = 0;
volatile sig_atomic_t killParentAfterFork = 0;
void afterFork() {
  if (raisedAfterFork != 0) ::raise(raisedAfterFork);
  if (killParentAfterFork != 0) {
    const pid_t parent = ::getppid();
    ::kill(parent, SIGKILL);
    while (::getppid() == parent) ::sched_yield();
  }
}
void hookForks() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { ::pthread_atfork(nullptr, nullptr, afterFork); });
}

// Whether this process has a child left, running or a zombie.
bool hasChildLeft() { return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD); }

std::string ending(int status) {
  if (WIFSIGNALED(status)) return std::string("ended by ") + sigabbrev_np(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

// The file a handler of the parent's removes: a trace of that handler running.
char tracePath[4096];
void removingHandler(int) { ::unlink(tracePath); }
void removingInfoHandler(int, siginfo_t*, void*) { ::unlink(tracePath); }

// How the parent stands with the signal raised in its child.
enum class Parent { kHandler, kInfoHandler, kIgnored, kHoldsTheFileForRemovalOnStop };

bool prepare(Parent parent, int signal) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  switch (parent) {
    case Parent::kHandler:
      action.sa_handler = removingHandler;
      break;
    case Parent::kInfoHandler:
      action.sa_sigaction = removingInfoHandler;
      action.sa_flags = SA_SIGINFO;
      break;
    case Parent::kIgnored:
      action.sa_handler = SIG_IGN;
      break;
    case Parent::kHoldsTheFileForRemovalOnStop:
      action.sa_handler = SIG_DFL;  // RemovedOnStop puts its handler in place of the default
      break;
  }
  sigset_t none;
  sigemptyset(&none);
  return ::sigaction(signal, &action, nullptr) == 0 &&
         ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// What a scenario process saw of the child it started.
struct Seen {
  int prepared = 0;
  int started = -1;  // start()'s answer
  int status = 0;    // the child's wait status, when it started
  int childLeft = 0;
};

// In a process of its own (the dispositions it sets stay there): the parent stands with
// `handled` as `parent` says, then starts /bin/true, whose fork raises `raised` in the child.
Seen startWithSignalAfterFork(Parent parent, int handled, int raised,
                              const std::vector<int>& defaults) {
  hookForks();
  int results[2];
  if (::pipe2(results, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  std::fflush(nullptr);
  const pid_t scenario = ::fork();
  if (scenario == 0) {
    Seen seen;
    seen.prepared = prepare(parent, handled);
    std::optional<RemovedOnStop> held;
    if (seen.prepared && parent == Parent::kHoldsTheFileForRemovalOnStop) {
      held.emplace(tracePath);
      seen.prepared = held->held();
    }
    if (seen.prepared) {
      ChildProcess child;
      child.program = "/bin/true";
      child.arguments = {"true"};
      child.defaultSignals = defaults;
      pid_t pid = -1;
      raisedAfterFork = raised;
      seen.started = child.start(pid);
      raisedAfterFork = 0;
      if (seen.started == 0) ::waitpid(pid, &seen.status, 0);
      seen.childLeft = hasChildLeft();
    }
    (void)!::write(results[1], &seen, sizeof seen);
    ::_exit(0);
  }
  ::close(results[1]);
  Seen seen;
  EXPECT_EQ(::read(results[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  ::close(results[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(scenario, &status, 0), scenario);
  EXPECT_EQ(ending(status), "exited with 0");
  return seen;
}

// A signal that comes between the fork and the exec never runs the parent's handler in the
// child: it waits for the child's final mask and meets the dispositions the program starts
// with, its default for one the parent handles. One the parent ignores stays ignored unless
// listed to be put back to the default. A child killed before its set-up is done is no start.
TEST(ChildProcess, ASignalBetweenForkAndExecNeverRunsTheParentsHandler) {
  const struct {
    const char* what;
    Parent parent;
    int raised;
    std::vector<int> defaults;
    int started;
    std::string ends;
  } cases[] = {
      {"a handler", Parent::kHandler, SIGUSR1, {}, 0, "ended by USR1"},
      {"a handler taking siginfo", Parent::kInfoHandler, SIGUSR2, {}, 0, "ended by USR2"},
      {"a handler for one whose default is to ignore",
       Parent::kHandler,
       SIGWINCH,
       {},
       0,
       "exited with 0"},
      {"the file held for removal on a stop, SIGTERM",
       Parent::kHoldsTheFileForRemovalOnStop,
       SIGTERM,
       {},
       0,
       "ended by TERM"},
      {"the file held for removal on a stop, SIGINT",
       Parent::kHoldsTheFileForRemovalOnStop,
       SIGINT,
       {},
       0,
       "ended by INT"},
      {"ignored", Parent::kIgnored, SIGUSR1, {}, 0, "exited with 0"},
      {"ignored, listed for the default", Parent::kIgnored, SIGUSR1, {SIGUSR1}, 0, "ended by USR1"},
      {"a handler for SIGUSR1, the child killed in its set-up",
       Parent::kHandler,
       SIGKILL,
       {},
       ECHILD,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string trace = (dir.path() / "trace").string();
    ASSERT_LT(trace.size(), sizeof tracePath);
    std::memcpy(tracePath, trace.c_str(), trace.size() + 1);
    std::ofstream(trace).put('x');
    // SIGKILL takes no handler: the one for SIGUSR1 stands in to show that none runs.
    const int handled = c.raised == SIGKILL ? SIGUSR1 : c.raised;
    const Seen seen = startWithSignalAfterFork(c.parent, handled, c.raised, c.defaults);
    ASSERT_TRUE(seen.prepared);
    EXPECT_EQ(seen.started, c.started) << std::strerror(seen.started);
    if (c.started == 0) {
      EXPECT_EQ(ending(seen.status), c.ends);
    }
    EXPECT_FALSE(seen.childLeft);
    struct stat st;
    EXPECT_EQ(::stat(trace.c_str(), &st), 0) << "a handler of the parent's ran in the child";
  }
}

// A child whose parent is gone before it has set its parent-death signal (which then never
// comes) ends at once by that signal, as if it had come, though every signal is blocked there.
TEST(ChildProcess, AChildWhoseParentIsGoneBeforeItsSetUpEndsByItsParentDeathSignal) {
  hookForks();
  int results[2];
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0) << std::strerror(errno);
  std::fflush(nullptr);
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0) << std::strerror(errno);
  if (reaper == 0) {
    // The orphaned child comes to this process, which sees how it ended.
    int statuses[2] = {-1, -1};  // the scenario's, then its child's
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
      const pid_t scenario = ::fork();
      if (scenario == 0) {
        ChildProcess child;
        child.program = "/bin/true";
        child.arguments = {"true"};
        child.parentDeathSignal = SIGUSR1;
        pid_t pid = -1;
        killParentAfterFork = 1;
        child.start(pid);  // never answers: its child kills it
        ::_exit(0);
      }
      for (int ended = 0; ended < 2;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;
        statuses[pid == scenario ? 0 : 1] = status;
        ++ended;
      }
    }
    (void)!::write(results[1], statuses, sizeof statuses);
    ::_exit(0);
  }
  ::close(results[1]);
  int statuses[2] = {-1, -1};
  EXPECT_EQ(::read(results[0], statuses, sizeof statuses), static_cast<ssize_t>(sizeof statuses));
  ::close(results[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(reaper, &status, 0), reaper);
  EXPECT_EQ(ending(statuses[0]), "ended by KILL");
  EXPECT_EQ(ending(statuses[1]), "ended by USR1");
}

sigset_t setOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

// The set as /proc shows it: bit n - 1 for signal n.
std::uint64_t bitsOf(const sigset_t& set) {
  std::uint64_t bits = 0;
  for (int signal = 1; signal <= 64; ++signal)
    if (sigismember(&set, signal) == 1) bits |= std::uint64_t{1} << (signal - 1);
  return bits;
}

std::uint64_t callersMask() {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return bitsOf(now);
}

// One line ("SigBlk:", "SigIgn:") of /proc/<pid>/status, as bits.
std::uint64_t statusBits(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

// The calling thread's mask for one test, put back after it.
class MaskGuard {
 public:
  explicit MaskGuard(const sigset_t& mask) { ::pthread_sigmask(SIG_SETMASK, &mask, &saved_); }
  ~MaskGuard() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  MaskGuard(const MaskGuard&) = delete;
  MaskGuard& operator=(const MaskGuard&) = delete;

 private:
  sigset_t saved_;
};

// A signal's disposition for one test, put back after it.
class DispositionGuard {
 public:
  DispositionGuard(int signal, sighandler_t handler) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &saved_);
  }
  ~DispositionGuard() { ::sigaction(signal_, &saved_, nullptr); }
  DispositionGuard(const DispositionGuard&) = delete;
  DispositionGuard& operator=(const DispositionGuard&) = delete;

 private:
  int signal_;
  struct sigaction saved_ {};
};

// A started /bin/cat that waits on a pipe: once start() answers, its exec has closed the
// report pipe, so /proc shows the mask and dispositions it was started with.
struct Cat {
  pid_t pid = -1;
  int input = -1;  // the write end of cat's standard input

  int start(ChildProcess child) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    child.program = "/bin/cat";
    child.arguments = {"cat"};
    child.standardInput = fds[0];
    child.standardOutput = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = child.start(pid);
    ::close(fds[0]);
    ::close(child.standardOutput);
    input = fds[1];
    return err;
  }
  ~Cat() {
    if (input >= 0) ::close(input);  // cat reads its end and exits
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_EQ(ending(status), "exited with 0");
    }
  }
};

// The child's mask is exactly the one given, else the caller's as it was before start() blocked
// every signal; the caller's own is as it was once start() answers.
TEST(ChildProcess, TheChildsMaskIsTheOneGivenElseTheCallers) {
  const struct {
    const char* what;
    sigset_t callers;
    std::optional<sigset_t> given;
  } cases[] = {
      {"none given", setOf({SIGUSR1}), std::nullopt},
      {"none given, the caller's empty", setOf({}), std::nullopt},
      {"some given", setOf({SIGUSR1}), setOf({SIGUSR2, SIGWINCH})},
      {"an empty one given", setOf({SIGUSR1, SIGTERM}), setOf({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MaskGuard guard(c.callers);
    const std::uint64_t before = callersMask();
    ChildProcess child;
    child.signalMask = c.given;
    Cat cat;
    ASSERT_EQ(cat.start(child), 0);
    EXPECT_EQ(callersMask(), before);
    EXPECT_EQ(statusBits(cat.pid, "SigBlk:"), bitsOf(c.given.value_or(c.callers)));
  }
}

// Exactly the ignored signals not listed stay ignored in the child.
TEST(ChildProcess, IgnoredSignalsStayIgnoredUnlessListed) {
  DispositionGuard usr2(SIGUSR2, SIG_IGN);
  DispositionGuard winch(SIGWINCH, SIG_IGN);
  DispositionGuard usr1(SIGUSR1, SIG_DFL);
  ChildProcess child;
  child.defaultSignals = {SIGWINCH, SIGUSR1};
  Cat cat;
  ASSERT_EQ(cat.start(child), 0);
  const std::uint64_t ignored = statusBits(cat.pid, "SigIgn:");
  const std::uint64_t ours = bitsOf(setOf({SIGUSR1, SIGUSR2, SIGWINCH}));
  EXPECT_EQ(ignored & ours, bitsOf(setOf({SIGUSR2})));
}

// A start that fails answers why, leaves no child behind and the caller's mask as it was.
TEST(ChildProcess, AFailedStartAnswersWhyAndLeavesNoChild) {
  testing::TempDir dir;
  const struct {
    const char* what;
    std::string program;
    std::vector<int> defaults;
    int error;
  } cases[] = {
      {"no such program", (dir.path() / "missing").string(), {}, ENOENT},
      {"a folder", dir.path().string(), {}, EACCES},
      {"SIGKILL listed for the default", "/bin/true", {SIGKILL}, EINVAL},
  };
  MaskGuard guard(setOf({SIGUSR1}));
  const std::uint64_t before = callersMask();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child;
    child.program = c.program;
    child.arguments = {c.program};
    child.defaultSignals = c.defaults;
    pid_t pid = -1;
    EXPECT_EQ(child.start(pid), c.error);
    EXPECT_EQ(pid, -1);
    EXPECT_FALSE(hasChildLeft());
    EXPECT_EQ(callersMask(), before);
  }
}

}  // namespace
}  // namespace kestrel::foundation
