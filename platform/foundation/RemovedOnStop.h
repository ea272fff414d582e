// A path to remove should the process be stopped by SIGINT, SIGTERM or SIGHUP while it is held:
// a named temporary file that must not outlive its run however the run ends.
//
// The first one made installs a handler for each of the three signals whose disposition is still
// the default (a process that ignores or handles one keeps its choice). The handler removes every
// path held at that moment, puts the default disposition back and raises the signal again, so the
// process still ends by that signal. A stop on a signal the process blocks waits, as before, for
// whoever takes it.
// At most 16 paths are held at once, each shorter than PATH_MAX; held() says whether this one is.
// A relative path is taken from the working folder at the time of the stop.
// Threads: any thread may make and drop these; the handler reads the table without locks.
#pragma once

#include <string>

namespace kestrel::foundation {

class RemovedOnStop {
 public:
  explicit RemovedOnStop(const std::string& path);
  ~RemovedOnStop();  // the path is no longer removed on a stop
  RemovedOnStop(RemovedOnStop&& other) noexcept;
  RemovedOnStop& operator=(RemovedOnStop&& other) noexcept;

  bool held() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace kestrel::foundation
