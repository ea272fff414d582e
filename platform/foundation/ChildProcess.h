// Starts a program as a child process (fork and exec), for what posix_spawn cannot set up: a
// parent-death signal, so that a child never outlives the process that started it, even one
// killed by SIGKILL.
//
// The child gets exactly the arguments and environment given, the signal mask given (else the
// caller's), the default disposition for the signals listed, a process group of its own when
// asked, and standard input, output and error from the descriptors given (each -1: the caller's
// own). No other descriptor passes on, even one opened without close-on-exec.
// With a parent-death signal, the child is sent that signal when the caller's THREAD that
// started it ends (Linux's rule, not the process's end): start it from a thread that lives as
// long as the child should. A caller that is gone by the time the child has set it up gets no
// child: it ends at once with that signal.
// Threads: any thread; between the fork and the exec the child makes only async-signal-safe
// calls, so a caller with other threads is fine.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrel::foundation {

struct ChildProcess {
  std::string program;                  // the path to execute
  std::vector<std::string> arguments;   // argv, its [0] included
  std::vector<std::string> environment; // "NAME=value" entries
  std::optional<sigset_t> signalMask;   // the child's mask; else the caller's
  std::vector<int> defaultSignals;      // put back to SIG_DFL in the child
  bool ownProcessGroup = false;         // the child leads a new group (its pgid is its pid)
  int parentDeathSignal = 0;            // 0: none
  int standardInput = -1;               // dup'd onto 0; -1: the caller's
  int standardOutput = -1;              // dup'd onto 1; -1: the caller's
  int standardError = -1;               // dup'd onto 2; -1: the caller's

  // 0 with `pid` set once the program runs, else the error number of the failure (of the fork,
  // or of the child's set-up or exec; such a child is reaped already).
  int start(pid_t& pid) const;
};

// This process's environment, as entries for ChildProcess::environment.
std::vector<std::string> currentEnvironment();

}  // namespace kestrel::foundation
