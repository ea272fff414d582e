// Dispatch queues: run submitted tasks one at a time, in the order submitted.
//
// SerialQueue owns one thread, named after the queue's label, created with the queue. Its
// destructor lets the tasks already submitted run, then joins the thread; when the last
// reference goes away inside one of the queue's own tasks, the thread is left to finish the
// tasks submitted so far and end by itself. The main queue runs on the process's main thread, only
// while that thread pumps it (the application main loop, or a test calling drain/runFor).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace kestrel::dispatch {

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(std::function<void()> task) = 0;
  virtual const std::string& label() const = 0;
  // Whether the calling thread is running this queue's tasks now.
  virtual bool isCurrent() const = 0;
  // The io_context behind the queue, for timers that fire on it.
  virtual asio::io_context& context() = 0;
};

class SerialQueue final : public Queue {
 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  ~SerialQueue() override;

  void async(std::function<void()> task) override;
  const std::string& label() const override;
  bool isCurrent() const override;
  asio::io_context& context() override;

  // Runs the task on the queue and waits for it. Must not be called from the queue itself.
  void sync(std::function<void()> task);

 private:
  struct State;
  explicit SerialQueue(std::string label);
  std::shared_ptr<State> state_;
};

// The main queue. Tasks posted from any thread run on the main thread when it pumps the queue.
class MainQueue final : public Queue {
 public:
  static MainQueue& shared();

  void async(std::function<void()> task) override;
  const std::string& label() const override;
  bool isCurrent() const override;
  asio::io_context& context() override;

  // Pumping, main thread only.
  // Runs until stop() is called; answers the status passed to stop().
  int run();
  void stop(int status = 0);
  // Runs every task that is ready now (and those they post meanwhile), then returns.
  void drain();
  // Runs tasks for the given time, or until stop().
  void runFor(std::chrono::milliseconds duration);
  // Runs tasks until `done` answers true or the time limit passes; answers `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  MainQueue();
  struct State;
  std::unique_ptr<State> state_;
};

inline MainQueue& mainQueue() { return MainQueue::shared(); }

}  // namespace kestrel::dispatch
