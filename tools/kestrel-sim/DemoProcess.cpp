#include "tools/kestrel-sim/DemoProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/ChildProcess.h"
#include "tools/kestrel-sim/PollTimeout.h"

namespace kestrel::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGrace = std::chrono::seconds(3);
// After SIGKILL only the system's own work is left: a bound for a wait that cannot go wrong.
constexpr auto kKillLimit = std::chrono::seconds(30);
constexpr std::size_t kTailLines = 8;

// The app's output, copied from its pipe into the log file line by line as it comes; the last
// lines are kept.
class LogCopy {
 public:
  LogCopy(int pipe, int file) : pipe_(pipe), file_(file) {}
  ~LogCopy() {
    ::close(pipe_);
    ::close(file_);
  }
  int descriptor() const { return open_ ? pipe_ : -1; }
  // Copies what is there; at the end of the output, keeps its last unfinished line too.
  void copy() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) finish();
        return;
      }
      write(buffer, static_cast<std::size_t>(n));
      keep(buffer, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> tail() const { return tail_; }

 private:
  void write(const char* data, std::size_t size) {
    while (fileWorks_ && size > 0) {
      const ssize_t n = ::write(file_, data, size);
      if (n < 0 && errno == EINTR) continue;
      fileWorks_ = n > 0;
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      }
    }
  }
  void keep(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') {
        line_ += data[i];
        continue;
      }
      push(std::move(line_));
      line_.clear();
    }
  }
  void push(std::string line) {
    tail_.push_back(std::move(line));
    if (tail_.size() > kTailLines) tail_.erase(tail_.begin());
  }
  void finish() {
    if (!open_) return;
    open_ = false;
    if (!line_.empty()) push(std::move(line_));
  }

  int pipe_;
  int file_;
  bool open_ = true;
  bool fileWorks_ = true;
  std::string line_;
  std::vector<std::string> tail_;
};

// Reaps every child of ours in the app's process group that has ended; answers false once none
// is left.
bool reap(pid_t app, AppRun& run) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-app, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;  // ECHILD: the last one has ended
    if (done == 0) return true;
    if (done != app) continue;
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.endSignal = WTERMSIG(status);
  }
}

}  // namespace

std::string signalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

AppRun runApp(const AppLaunch& launch, DemoSignals& signals) {
  AppRun run;
  const int logFile =
      ::open(launch.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFile < 0) {
    run.error = "cannot write \"" + launch.log.string() + "\": " + std::strerror(errno);
    return run;
  }
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    run.error = std::string("cannot make a pipe for the app's output: ") + std::strerror(errno);
    ::close(logFile);
    return run;
  }
  LogCopy log(output[0], logFile);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Whatever the app leaves running becomes our child, so its end is seen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  foundation::ChildProcess app;
  app.program = launch.executable.string();
  app.arguments = {app.program};
  app.environment = launch.environment;
  // As the system starts it, whatever the caller left us: nothing blocked, and the file size
  // limit's signal (which kestrel-sim ignores) at its default, so that the app meets the limit as
  // a failed write by its own choice.
  sigset_t none;
  sigemptyset(&none);
  app.signalMask = none;
  app.defaultSignals = {SIGXFSZ, SIGCHLD, SIGPIPE};
  app.ownProcessGroup = true;
  app.parentDeathSignal = SIGTERM;
  app.standardInput = input;
  app.standardOutput = output[1];
  app.standardError = output[1];
  pid_t pid = 0;
  const int rc = app.start(pid);
  ::close(output[1]);
  if (input >= 0) ::close(input);
  if (rc != 0) {
    run.error = "cannot start " + app.program + ": " + std::strerror(rc);
    return run;
  }
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);

  enum class Phase { running, ending, killed } phase = Phase::running;
  auto deadline = Clock::now() + launch.timeLimit;
  auto endGroup = [&](int signal, Phase next, Clock::duration allowed) {
    ::kill(-pid, signal);
    // A group that job control stopped must wake to take it.
    ::kill(-pid, SIGCONT);
    phase = next;
    deadline = Clock::now() + allowed;
  };
  int passedOn = 0;  // the stop passed on to the group
  for (;;) {
    const DemoSignals::Taken taken = signals.take();
    if (taken.jobStop) {
      ::kill(-pid, SIGSTOP);
      deadline += DemoSignals::pause(taken.jobStop);
      ::kill(-pid, SIGCONT);
    } else if (taken.continued) {
      ::kill(-pid, SIGCONT);
    }
    if (!reap(pid, run)) break;
    const bool appEnded = run.exitStatus || run.endSignal;
    const bool late = Clock::now() >= deadline;
    if (signals.stop() && !passedOn && phase != Phase::killed) {
      passedOn = signals.stop();
      endGroup(passedOn, Phase::ending, kGrace);
    } else if (phase == Phase::running && appEnded) {
      // An extension the app did not stop ends with it.
      endGroup(SIGTERM, Phase::ending, kGrace);
    } else if (phase == Phase::running && late) {
      run.timedOut = true;
      endGroup(SIGTERM, Phase::ending, kGrace);
    } else if (phase == Phase::ending && late) {
      endGroup(SIGKILL, Phase::killed, kKillLimit);
    } else if (phase == Phase::killed && late) {
      run.error = "processes of the app did not end after SIGKILL";
      break;
    }
    pollfd watched[] = {{signals.descriptor(), POLLIN, 0}, {log.descriptor(), POLLIN, 0}};
    if (::poll(watched, 2, pollTimeout(deadline)) > 0 && watched[1].revents) log.copy();
  }
  log.copy();
  run.tail = log.tail();
  return run;
}

}  // namespace kestrel::sim
