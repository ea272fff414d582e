// The processes of a demo run: the app, started as a child of kestrel-sim, and everything it
// starts in turn (its broadcast extension), watched until every one of them has ended.
//
// runApp(): the app gets its own process group (the extension it starts joins it), standard
// input from /dev/null, standard output and error into a pipe that this process copies into the
// log file (failing writes there are dropped, the last lines are still kept for the reason of a
// failure), and the signal state the system gives an app: no signal blocked, SIGCHLD, SIGPIPE and
// SIGXFSZ at their defaults (a stop the caller made us ignore, as nohup does, stays ignored). It
// is sent SIGTERM if kestrel-sim itself ends while it runs, even by SIGKILL (a parent-death
// signal).
// How the end of the last process is known, without guessing at timing: kestrel-sim becomes the
// reaper of whatever the app leaves behind (PR_SET_CHILD_SUBREAPER), so every process of the run
// is, or becomes as its parent ends, a child of ours in the app's process group; runApp() waits
// for the children in that group only (never for a child the caller gave us, such as a `tee` of
// a process substitution) until none is left.
// A stop passed on by `signals` goes to the app's group; the app's end or the time limit sends
// the group SIGTERM; whatever is left after a grace of 3 seconds gets SIGKILL. A job control stop
// stops the group with SIGSTOP before this process stops, and the group is continued as this
// process is; time stood still does not count against the time limit. runApp() returns only once
// every process of the run has ended.
// Threads: the main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/kestrel-sim/DemoSignals.h"

namespace kestrel::sim {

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
  std::string error;              // the app could not be started or its processes not ended
  std::vector<std::string> tail;  // the app's last lines of output
};

AppRun runApp(const AppLaunch& launch, DemoSignals& signals);

// "SIGTERM" for SIGTERM.
std::string signalName(int signal);

}  // namespace kestrel::sim
