// The processes of a demo run: the app, started as a child of kestrel-sim, and everything it
// starts in turn (its broadcast extension), watched until every one of them has ended; and the
// stop signals that may end the run at any moment.
//
// DemoStops: from construction to the end of the process, SIGINT, SIGTERM, SIGHUP and SIGQUIT
// (but one that the process was started ignoring, as under nohup: that stays ignored) and
// SIGCHLD are blocked and taken through a signalfd, so a stop that comes at any moment waits to
// be asked for: taken() says whether one came. endBy() then ends the process by that signal, as
// it would have ended without the block (a shell sees 128 + its number).
//
// runApp(): the app gets its own process group (the extension it starts joins it), standard
// input from /dev/null, and standard output and error into a pipe that this process copies into
// the log file (failing writes there are dropped, the last lines are still kept for the reason of
// a failure). The app is sent SIGTERM if kestrel-sim itself ends while it runs, even by SIGKILL
// (a parent-death signal). kestrel-sim becomes the reaper of whatever the app leaves behind
// (PR_SET_CHILD_SUBREAPER), so it knows, without guessing at timing, when the last process of
// the run has ended. A stop that comes while the app runs is passed on to its group; the app's
// end or the time limit sends the group SIGTERM; whatever is left after a grace of 3 seconds gets
// SIGKILL. runApp() returns only once every process of the run has ended.
// Threads: the main thread only; one DemoStops for the process.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::sim {

class DemoStops {
 public:
  DemoStops();
  DemoStops(const DemoStops&) = delete;
  DemoStops& operator=(const DemoStops&) = delete;

  // The first stop signal that has come, 0 while none has. Takes what is pending.
  int taken();
  // Readable when a signal is pending.
  int descriptor() const { return fd_; }
  // The mask the process had before: the app starts with it.
  const sigset_t& callerMask() const { return callerMask_; }
  // Ends the process by `signal`, with its default disposition.
  [[noreturn]] static void endBy(int signal);

 private:
  int fd_ = -1;
  int first_ = 0;
  sigset_t callerMask_{};
};

struct AppLaunch {
  std::filesystem::path executable;
  std::vector<std::string> environment;
  std::filesystem::path log;  // the app's output goes here
  std::chrono::seconds timeLimit{50};
};

struct AppRun {
  std::optional<int> exitStatus;  // when the app exited
  int endSignal = 0;              // the signal that ended the app, when one did
  bool timedOut = false;
  int stoppedBy = 0;              // the stop signal that ended the run, 0 for none
  std::string error;              // the app could not be started or its processes not ended
  std::vector<std::string> tail;  // the app's last lines of output
};

AppRun runApp(const AppLaunch& launch, DemoStops& stops);

// "SIGTERM" for SIGTERM.
std::string signalName(int signal);

}  // namespace kestrel::sim
