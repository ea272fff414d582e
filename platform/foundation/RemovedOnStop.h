// A file to remove should the process be stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT while it
// is held: a named temporary file that must not outlive its run however the run ends.
//
// The first one made installs a handler for each of the four signals whose disposition is still
// the default (a process that ignores or handles one keeps its choice). The handler removes every
// file held at that moment, puts the default disposition back and raises the signal again, so the
// process still ends by that signal. A stop on a signal the process blocks waits, as before, for
// whoever takes it.
// A file is named by a folder descriptor and a name in it (unlinkat), so a name deep in a long
// path still fits; the holder keeps the descriptor open while it holds (AT_FDCWD: the working
// folder at the time of the stop). At most 16 files are held at once, each name shorter than
// PATH_MAX; held() says whether this one is.
// Threads: any thread may make and drop these; the handler reads the table without locks.
#pragma once

#include <fcntl.h>

#include <string>

namespace kestrel::foundation {

class RemovedOnStop {
 public:
  RemovedOnStop(int folder, const std::string& name);
  explicit RemovedOnStop(const std::string& path) : RemovedOnStop(AT_FDCWD, path) {}
  ~RemovedOnStop();  // the file is no longer removed on a stop
  RemovedOnStop(RemovedOnStop&& other) noexcept;
  RemovedOnStop& operator=(RemovedOnStop&& other) noexcept;

  bool held() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace kestrel::foundation
