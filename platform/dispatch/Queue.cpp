/*
 * Runs queue tasks on asio io_contexts, posting each with asio::post so tasks run in posting order
 * on whichever one thread runs the context. Each SerialQueue has its own io_context, run by a
 * dedicated thread and kept alive by a work guard until the queue is destroyed. The process-wide
 * MainQueue's context runs only inside run, drain, runFor or runUntil on the main thread.
 * isCurrent checks the calling thread against the recorded runner thread, or against the main
 * thread while a pumping call is active.
 */
#include "platform/dispatch/Queue.h"

#include <asio.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "platform/foundation/ThreadLabel.h"

namespace kestrel::dispatch {

// Shared by the queue and its thread, so whichever lets go last frees it. runner holds a default
// id, which matches no thread, until the thread starts; until then isCurrent is false everywhere.
struct SerialQueue::State {
  std::string label;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::atomic<std::thread::id> runner{};
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  // The thread shares the state: when the queue goes away from inside one of its own tasks, the
  // thread finishes that task and then frees what is left.
  state_->thread = std::thread([s = state_] {
    foundation::setCurrentThreadLabel(s->label);
    s->runner = std::this_thread::get_id();
    s->io.run();
  });
}

SerialQueue::~SerialQueue() {
  // Dropping the work guard lets io.run return once the tasks already posted have run, which is
  // what lets the join below finish.
  state_->work.reset();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();  // the last reference went away on the queue's own thread
    return;
  }
  state_->thread.join();
}

void SerialQueue::async(std::function<void()> task) { asio::post(state_->io, std::move(task)); }
const std::string& SerialQueue::label() const { return state_->label; }
bool SerialQueue::isCurrent() const { return state_->runner == std::this_thread::get_id(); }
asio::io_context& SerialQueue::context() { return state_->io; }

void SerialQueue::sync(std::function<void()> task) {
  // The promise lives on this stack and is captured by reference; the wait keeps it alive until
  // the task has set it.
  std::promise<void> done;
  async([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

struct MainQueue::State {
  std::string label = "com.apple.main-thread";
  asio::io_context io{1};
  std::atomic<int> status{0};
  std::atomic<bool> pumping{false};
};

MainQueue& MainQueue::shared() {
  static MainQueue* queue = new MainQueue;  // lives for the process; tasks may post at exit
  return *queue;
}

MainQueue::MainQueue() : state_(std::make_unique<State>()) {}

void MainQueue::async(std::function<void()> task) { asio::post(state_->io, std::move(task)); }
const std::string& MainQueue::label() const { return state_->label; }
bool MainQueue::isCurrent() const { return foundation::isMainThread() && state_->pumping; }
asio::io_context& MainQueue::context() { return state_->io; }

int MainQueue::run() {
  state_->pumping = true;
  // restart clears the stopped state left by an earlier stop() or finished run, without which run
  // would return at once. The work guard keeps run going while the queue is empty.
  state_->io.restart();
  auto work = asio::make_work_guard(state_->io);
  state_->io.run();
  state_->pumping = false;
  return state_->status;
}

void MainQueue::stop(int status) {
  state_->status = status;
  state_->io.stop();
}

void MainQueue::drain() {
  state_->pumping = true;
  state_->io.restart();
  // There is no work guard here: poll runs only the handlers ready now, plus any they post, and
  // returns when none are left.
  state_->io.poll();
  state_->pumping = false;
}

void MainQueue::runFor(std::chrono::milliseconds duration) {
  state_->pumping = true;
  state_->io.restart();
  auto work = asio::make_work_guard(state_->io);
  state_->io.run_for(duration);
  state_->pumping = false;
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  state_->pumping = true;
  state_->io.restart();
  auto work = asio::make_work_guard(state_->io);
  // Slices of at most 10 ms let done be re-checked even when no task arrives, and a stop() during
  // the loop ends it through stopped().
  while (!done() && std::chrono::steady_clock::now() < deadline && !state_->io.stopped())
    state_->io.run_one_for(std::chrono::milliseconds(10));
  state_->pumping = false;
  return done();
}

}  // namespace kestrel::dispatch
