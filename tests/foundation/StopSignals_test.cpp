// The stop signals, the disposition checks, and endBySignal in child processes of its own.
#include "platform/foundation/StopSignals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrel::foundation {
namespace {

TEST(StopSignals, AreInterruptTerminateHangupAndQuit) {
  const struct {
    int signal;
    bool stop;
  } cases[] = {
      {SIGINT, true},   {SIGTERM, true},  {SIGHUP, true},   {SIGQUIT, true}, {SIGKILL, false},
      {SIGUSR1, false}, {SIGPIPE, false}, {SIGTSTP, false}, {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStopSignal(c.signal), c.stop) << c.signal;
}

void plainHandler(int) {}
void infoHandler(int, siginfo_t*, void*) {}

// Only a plain SIG_IGN is ignored and only a plain SIG_DFL is the default: a handler, or one
// that takes siginfo, is neither.
TEST(StopSignals, TellIgnoredAndDefaultDispositionsApart) {
  enum class Kind { kDefault, kIgnored, kHandler, kInfoHandler };
  const struct {
    const char* what;
    Kind kind;
    bool ignored;
    bool atDefault;
  } cases[] = {
      {"SIG_DFL", Kind::kDefault, false, true},
      {"SIG_IGN", Kind::kIgnored, true, false},
      {"a handler", Kind::kHandler, false, false},
      {"a handler taking siginfo", Kind::kInfoHandler, false, false},
  };
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    switch (c.kind) {
      case Kind::kDefault:
        action.sa_handler = SIG_DFL;
        break;
      case Kind::kIgnored:
        action.sa_handler = SIG_IGN;
        break;
      case Kind::kHandler:
        action.sa_handler = plainHandler;
        break;
      case Kind::kInfoHandler:
        action.sa_sigaction = infoHandler;
        action.sa_flags = SA_SIGINFO;
        break;
    }
    ASSERT_EQ(::sigaction(SIGUSR2, &action, nullptr), 0);
    EXPECT_EQ(isIgnored(SIGUSR2), c.ignored);
    EXPECT_EQ(isAtDefault(SIGUSR2), c.atDefault);
  }
  ::sigaction(SIGUSR2, &saved, nullptr);
}

volatile sig_atomic_t handled = 0;
void recordingHandler(int signal) { handled = signal; }

// How the child stands with the signal before it calls endBySignal.
enum class Before { kDefault, kIgnored, kHandled, kBlocked, kHandledAndBlocked };

bool prepare(int signal, Before before) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = before == Before::kIgnored ? SIG_IGN
                      : before == Before::kHandled || before == Before::kHandledAndBlocked
                          ? recordingHandler
                          : SIG_DFL;
  // SIGSTOP takes no disposition: it is left as it is.
  if (signal != SIGSTOP && ::sigaction(signal, &action, nullptr) != 0) return false;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  const bool block = before == Before::kBlocked || before == Before::kHandledAndBlocked;
  return ::sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &only, nullptr) == 0;
}

std::string ending(int status) {
  if (WIFSIGNALED(status)) return std::string("ended by ") + sigabbrev_np(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

// A child ends by the signal at its default whatever the process made of it, with what it wrote
// to a stdio stream flushed first. A signal whose default does not end the process (ignored by
// default, or one that stops it until it is continued) ends it with 128 + the signal.
TEST(StopSignals, EndBySignalEndsAsTheDefaultWouldWithStdioFlushed) {
  const struct {
    int signal;
    Before before;
    std::string ends;
  } cases[] = {
      {SIGTERM, Before::kDefault, "ended by TERM"},
      {SIGINT, Before::kHandled, "ended by INT"},
      {SIGHUP, Before::kBlocked, "ended by HUP"},
      {SIGQUIT, Before::kIgnored, "ended by QUIT"},
      {SIGUSR1, Before::kHandledAndBlocked, "ended by USR1"},
      {SIGCHLD, Before::kDefault, "exited with " + std::to_string(128 + SIGCHLD)},
      {SIGWINCH, Before::kHandled, "exited with " + std::to_string(128 + SIGWINCH)},
      {SIGSTOP, Before::kDefault, "exited with " + std::to_string(128 + SIGSTOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.signal));
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0) << std::strerror(errno);
    std::fflush(nullptr);  // what this process buffered is not the child's to write
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      const rlimit noCore{0, 0};  // SIGQUIT dumps core by default
      ::setrlimit(RLIMIT_CORE, &noCore);
      // Fully buffered, and never flushed but by endBySignal.
      FILE* stream = ::fdopen(out[1], "w");
      if (!stream || ::setvbuf(stream, nullptr, _IOFBF, BUFSIZ) != 0 ||
          !prepare(c.signal, c.before))
        ::_exit(1);
      std::fputs("unflushed", stream);
      endBySignal(c.signal);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {
      // A stop signal stops it; once continued it ends.
      EXPECT_EQ(WSTOPSIG(status), c.signal);
      ::kill(pid, SIGCONT);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_EQ(ending(status), c.ends);
    char text[32] = {};
    EXPECT_EQ(::read(out[0], text, sizeof text - 1), 9);
    EXPECT_STREQ(text, "unflushed");
    ::close(out[0]);
  }
}

}  // namespace
}  // namespace kestrel::foundation
