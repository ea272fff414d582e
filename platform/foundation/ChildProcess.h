// Starts a program as a child process (fork and exec), for what posix_spawn cannot set up: a
// parent-death signal, so that a child never outlives the process that started it, even one
// killed by SIGKILL.
//
// The child gets exactly the arguments and environment given, the signal mask given (else the
// caller's), a process group of its own when asked, and standard input, output and error from
// the descriptors given (each -1: the caller's own). No other descriptor passes on, even one
// opened without close-on-exec.
// Dispositions, as posix_spawn sets them: every signal the caller handles is at SIG_DFL in the
// child, and so is each one listed in defaultSignals, even one the caller ignores; any other the
// caller ignores stays ignored.
// From just before the fork until the child's last step before its exec, every signal is blocked
// (in the caller's thread too; its mask is back as it was before start returns). A signal that
// comes in between so never runs a handler of the caller's in the child (one that removes the
// caller's files, say): it waits, pending, until the child's final mask lets it through, meets
// the child's own disposition there, and is in effect the program's first event. A child ended
// so, after its set-up, counts as started.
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
  std::vector<int> defaultSignals;      // put back to SIG_DFL in the child, even if ignored
  bool ownProcessGroup = false;         // the child leads a new group (its pgid is its pid)
  int parentDeathSignal = 0;            // 0: none
  int standardInput = -1;               // dup'd onto 0; -1: the caller's
  int standardOutput = -1;              // dup'd onto 1; -1: the caller's
  int standardError = -1;               // dup'd onto 2; -1: the caller's

  // 0 with `pid` set once the program runs (or once the child, its set-up done, has ended by a
  // signal, as above); else the error number of the failure, and such a child is reaped already:
  // of the fork, of the child's set-up or of its exec, or ECHILD for a child that ended before
  // its set-up was done (killed by SIGKILL, say).
  int start(pid_t& pid) const;
};

// This process's environment, as entries for ChildProcess::environment.
std::vector<std::string> currentEnvironment();

}  // namespace kestrel::foundation
