// The signals that steer a demo run, taken synchronously so that each comes where the run asks
// for it, whatever signal state the caller left the process in.
//
// From make() to the end of the process these are blocked and read through one signalfd:
//   - the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT), but one the process was started
//     ignoring (as under nohup): that stays ignored;
//   - job control's stops (SIGTSTP, SIGTTIN, SIGTTOU), with the same exception, and SIGCONT;
//   - SIGCHLD, first set to its default: a caller may leave it ignored, and the kernel would then
//     reap the app by itself and its status would be lost.
// SIGPIPE is blocked too (unless ignored at the start): a write to a reader that is gone then
// fails with EPIPE, and the run ends as a stop ends it instead of dying on the spot.
//
// take() reads what has come; stop() is the first stop ever taken (0 while none has). A job
// control stop is answered by pause(), which stops this process by that signal and returns once
// it is continued. endBy() ends the process by a stop signal as it would have ended without the
// block (a shell sees 128 + its number).
// Threads: the main thread only, one DemoSignals for the process.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrel::sim {

class DemoSignals {
 public:
  // Blocks and takes the signals above; null with `error` set when that cannot be done (the
  // signal state is then as it was).
  static std::unique_ptr<DemoSignals> make(std::string& error);
  ~DemoSignals();
  DemoSignals(const DemoSignals&) = delete;
  DemoSignals& operator=(const DemoSignals&) = delete;

  struct Taken {
    int jobStop = 0;         // SIGTSTP, SIGTTIN or SIGTTOU came: the run is to pause
    bool continued = false;  // SIGCONT came
  };
  // Reads every signal that has come since the last call.
  Taken take();
  // The first stop signal taken, 0 while none has.
  int stop() const { return stop_; }
  // Counts a stop that did not come as a signal (a reader gone: SIGPIPE) as the run's stop.
  void stopBy(int signal);
  // Readable when a signal has come.
  int descriptor() const { return fd_; }

  // Stops this process by the job control stop `signal`, as its default would have; answers how
  // long it stood still.
  static std::chrono::steady_clock::duration pause(int signal);
  // Ends the process by the stop `signal` at its default disposition; by SIGPIPE when the
  // process was started ignoring it, with exit status 1 as any failed write.
  [[noreturn]] void endBy(int signal) const;

 private:
  DemoSignals() = default;

  int fd_ = -1;
  int stop_ = 0;
  bool pipeIgnored_ = false;
};

}  // namespace kestrel::sim
