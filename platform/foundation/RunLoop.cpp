#include "platform/foundation/RunLoop.h"

#include <optional>
#include <utility>
#include <vector>

// GCC's -Wnull-dereference misfires inside asio's inlined reactor code (a thread-info pointer
// that is never null on the paths that reach it).
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace kestrel::foundation {

struct RunLoop::State {
  mutable std::mutex mutex;
  bool ended = false;                          // guarded by mutex; set on the loop's thread
  std::unique_ptr<asio::io_context> context;   // replaced (destroyed) only by end()
  // Loop thread only: scheduled sources, and the work that keeps runOnce() waiting for them.
  std::vector<RunLoopSource*> sources;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> sourceWork;
};

// Ends the thread's loop when the thread exits, so that tasks queued on a loop nobody will run
// again are let go (they may hold the loop's owners).
struct RunLoop::Ending {
  std::shared_ptr<RunLoop> loop;
  ~Ending() {
    if (loop) loop->end();
  }
};

RunLoop::RunLoop() : state_(std::make_unique<State>()) {
  state_->context = std::make_unique<asio::io_context>(1);
}

RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::current() {
  thread_local Ending ending;
  if (!ending.loop) ending.loop = std::shared_ptr<RunLoop>(new RunLoop());
  return ending.loop;
}

void RunLoop::perform(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->ended) {
    lock.unlock();
    task = nullptr;  // released outside the lock: it may hold this loop's last owner
    return;
  }
  asio::post(*state_->context, std::move(task));
}

void RunLoop::wakeUp() {}

bool RunLoop::runOnce() {
  if (state_->ended) return false;  // loop thread only, and only this thread sets it
  asio::io_context& context = *state_->context;
  if (context.stopped()) context.restart();
  return context.run_one() > 0;
}

bool RunLoop::hasEnded() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

asio::io_context& RunLoop::context() { return *state_->context; }

void RunLoop::addSource(RunLoopSource* source) {
  state_->sources.push_back(source);
  if (!state_->sourceWork) state_->sourceWork.emplace(state_->context->get_executor());
}

void RunLoop::removeSource(RunLoopSource* source) {
  std::erase(state_->sources, source);
  if (state_->sources.empty()) state_->sourceWork.reset();
}

void RunLoop::end() {
  auto sources = std::exchange(state_->sources, {});
  state_->sourceWork.reset();
  for (RunLoopSource* source : sources) source->detachFromRunLoop();
  std::unique_ptr<asio::io_context> context;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    context = std::move(state_->context);
  }
  // Destroying the context drops the tasks still queued, outside the lock.
  context.reset();
}

}  // namespace kestrel::foundation
