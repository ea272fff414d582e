// Run loops: each thread has at most one, made on first ask. A run loop runs tasks posted to it
// (from any thread, in the order posted) and the events of the sources scheduled on it (streams),
// one pass at a time, on its own thread only.
//
// When its thread ends the loop ends with it: tasks still queued are dropped without running, and
// tasks posted afterwards are dropped at once. Holding a RunLoop keeps the object, not the thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace asio {
class io_context;
}

namespace kestrel::foundation {

class RunLoopSource;

class RunLoop {
 public:
  // The calling thread's run loop, made on the first call from that thread.
  static std::shared_ptr<RunLoop> current();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Queues a task to run on the loop's thread after those queued before it. Any thread.
  void perform(std::function<void()> task);
  // Wakes the loop so that it sees newly queued tasks. Any thread. (Queuing a task already wakes
  // the loop here; the call is kept so that callers say what they mean.)
  void wakeUp();

  // One pass, on the loop's own thread: waits until one task or source event has been handled and
  // answers true; answers false at once when nothing is left to run (no task queued, no source
  // scheduled). Never waits forever on an empty loop.
  bool runOnce();
  // Whether the loop's thread has ended.
  bool hasEnded() const;

  // For sources: the loop's event context (loop thread only) and their registration, so that a
  // loop ending under them can let them go first.
  asio::io_context& context();
  void addSource(RunLoopSource* source);
  void removeSource(RunLoopSource* source);

 private:
  struct Ending;
  RunLoop();
  void end();

  struct State;
  std::unique_ptr<State> state_;
};

// Something scheduled on a run loop (a stream). detachFromRunLoop() is called on the loop's thread
// when the loop ends with the source still scheduled: the source drops what it holds of the loop.
class RunLoopSource {
 public:
  virtual void detachFromRunLoop() = 0;

 protected:
  ~RunLoopSource() = default;
};

}  // namespace kestrel::foundation
