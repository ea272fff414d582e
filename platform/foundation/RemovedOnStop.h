// What a stop by SIGINT, SIGTERM, SIGHUP or SIGQUIT does to this process: the files it must not
// leave behind are removed, and while it puts its output in place the stop waits.
//
// RemovedOnStop: a file to remove should the process be stopped while it is held, a named
// temporary file that must not outlive its run however the run ends.
// The first hold of either kind installs a handler for each of the four signals whose disposition
// is still the default (a process that ignores or handles one keeps its choice). On a stop the
// handler removes every file held at that moment, puts the default disposition back and raises
// the signal again, so the process still ends by that signal. A stop on a signal the process
// blocks waits, as before, for whoever takes it.
// A file is named by a folder descriptor and a name in it (unlinkat), so a name deep in a long
// path still fits; the holder keeps the descriptor open while it holds (AT_FDCWD: the working
// folder at the time of the stop). At most 16 files are held at once, each name shorter than
// PATH_MAX; held() says whether this one is.
//
// holdStops() / releaseStops(): while stops are held, a stop is remembered (the first one) and
// the process goes on, so that a step that must not be cut short (a file renamed over another,
// one rewritten in place) is done whole; releaseStops() then carries out the stop that came
// meanwhile, as above. A stop never carried out is dropped: a process that holds stops until it
// exits exits as it would have without the stop. Holds nest: the last release carries it out.
// holdStops() answers false, and holds nothing, when a stop is already being carried out: the
// process is ending and must not start such a step.
//
// stopsEndInSuccess(): for a process whose work is done (its output in place), from then on a stop
// ends it at once with exit status 0 instead of by the signal, the held files still removed: what
// is left to do (a summary line into a stalled pipe) can then neither keep it from stopping nor
// make it report a failure. A stop held at that moment is carried out so at the release.
// Threads: any thread may make and drop files to remove, hold and release; whichever thread takes
// the signal, the handler reads the table and one atomic state without locks.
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

bool holdStops();
void releaseStops();  // one call for each holdStops() that answered true
void stopsEndInSuccess();

}  // namespace kestrel::foundation
