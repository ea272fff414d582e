/*
 * Exercises the dispatch timers and wall clocks: the system timer from SystemTimerFactory firing
 * on its serial queue, its resume and cancel rules, the ManualTimer that records its schedule and
 * fires only when told, and the system and manual wall clocks with Date arithmetic. Timing checks
 * poll with waitFor and drain the queue with sync, so they allow for slow machines instead of
 * relying on exact delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ManualTimer.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"

namespace kestrel::dispatch {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Polls done every 2 ms until it holds or the limit passes; returning false lets an ASSERT fail
// instead of the test hanging.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(QueueTimer, RunsFirstAtOnceThenEveryIntervalOnItsQueue) {
  auto queue = SerialQueue::create("kestrel.test.timer");
  auto timer = SystemTimerFactory::shared()->makeTimer(queue);
  std::mutex m;
  std::vector<Steady::time_point> runs;
  std::atomic<bool> offQueue{false};
  // Zero start and leeway with a 20 ms interval, set before any handler or resume.
  timer->setTimer(0ns, 20ms, 0ns);
  timer->setEventHandler([&] {
    if (!queue->isCurrent()) offQueue = true;
    std::lock_guard lock(m);
    runs.push_back(Steady::now());
  });
  // Waits longer than one interval before resuming, so a run here would mean the timer fired while
  // still suspended.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(runs.empty());  // nothing before resume
  }
  const auto resumed = Steady::now();
  timer->resume();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(m);
    return runs.size() >= 5;
  }));
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  std::size_t atCancel;
  {
    std::lock_guard lock(m);
    atCancel = runs.size();
    EXPECT_LT(runs[0] - resumed, 2s);  // "now", generously
    // Run i comes no earlier than i intervals after the resume (later only under load).
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - resumed, i * 20ms);
  }
  // Drains the queue so a run already queued finishes first; the 80 ms wait is four intervals, in
  // which a live timer would run about four more times.
  queue->sync([] {});
  std::this_thread::sleep_for(80ms);
  std::lock_guard lock(m);
  EXPECT_LE(runs.size(), atCancel + 1);  // at most the run that was already under way
  // Every run happened on the timer's own queue.
  EXPECT_FALSE(offQueue.load());
}

TEST(QueueTimer, CancelLetsARunningRunFinishAndReleasesTheHandler) {
  auto queue = SerialQueue::create("kestrel.test.timer");
  auto timer = SystemTimerFactory::shared()->makeTimer(queue);
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false}, release{false}, finished{false};
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weakToken = token;
  timer->setTimer(0ns, 5ms, 0ns);
  // The handler holds its own timer, as a retry loop does: cancel must break that cycle.
  timer->setEventHandler([&, timer, token] {
    ++runs;
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  // Now only the handler's capture keeps the int alive, so weakToken expiring later shows the
  // handler was released.
  token.reset();
  timer->resume();
  // The first run is now blocked inside the handler, so the cancel below lands while it runs.
  ASSERT_TRUE(waitFor([&] { return inside.load(); }));
  timer->cancel();
  release = true;
  ASSERT_TRUE(waitFor([&] { return finished.load(); }));
  // Drain, wait six intervals, drain again: any run queued after the cancel would have happened by
  // now.
  queue->sync([] {});
  std::this_thread::sleep_for(30ms);
  queue->sync([] {});
  // Only the run that was under way at cancel, though the 5 ms interval would otherwise have fired
  // again.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(weakToken.expired());
}

TEST(QueueTimer, CancelBeforeResumeRunsNothing) {
  auto queue = SerialQueue::create("kestrel.test.timer");
  auto timer = SystemTimerFactory::shared()->makeTimer(queue);
  std::atomic<int> runs{0};
  timer->setTimer(0ns, 1ms, 0ns);
  timer->setEventHandler([&] { ++runs; });
  // Cancel then resume: resuming a cancelled timer starts nothing.
  timer->cancel();
  timer->resume();
  std::this_thread::sleep_for(20ms);
  queue->sync([] {});
  EXPECT_EQ(runs.load(), 0);
  // Without a queue the factory returns no timer.
  EXPECT_FALSE(SystemTimerFactory::shared()->makeTimer(nullptr));
}

TEST(ManualTimer, RecordsItsScheduleAndFiresOnlyWhenResumedAndNotCancelled) {
  ManualTimerFactory factory;
  auto queue = SerialQueue::create("kestrel.test.timer");
  auto source = factory.makeTimer(queue);
  // last() gives the ManualTimer just made, the same object as source, so its recorded schedule
  // can be read.
  auto timer = factory.last();
  ASSERT_EQ(timer.get(), source.get());
  EXPECT_EQ(timer->queue(), queue);
  int runs = 0;
  source->setTimer(0ns, 250ms, 0ns);
  source->setEventHandler([&] { ++runs; });
  // Before resume, fire returns false and runs nothing.
  EXPECT_FALSE(timer->fire());
  source->resume();
  EXPECT_TRUE(timer->fire());
  EXPECT_TRUE(timer->fire());
  source->cancel();
  EXPECT_FALSE(timer->fire());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(timer->interval(), 250ms);
  EXPECT_EQ(timer->start(), 0ns);
  EXPECT_EQ(timer->leeway(), 0ns);
  EXPECT_EQ(timer->cancelCount(), 1);
}

TEST(WallClock, SystemAndManual) {
  const double unixNow = static_cast<double>(std::time(nullptr));
  // std::time gives Unix seconds; the system clock's seconds since its reference date should
  // differ from that by the fixed offset written here, within five seconds.
  EXPECT_NEAR(SystemWallClock::shared()->now().secondsSinceReferenceDate, unixNow - 978307200.0, 5.0);

  ManualWallClock clock(Date{100.0});
  EXPECT_EQ(clock.now(), Date{100.0});
  clock.advance(20.0);
  EXPECT_EQ(clock.now(), Date{120.0});
  clock.set(Date{5.0});
  EXPECT_EQ(clock.now(), Date{5.0});
  EXPECT_EQ(addingSeconds(Date{1.0}, 20.0), Date{21.0});
  // isLater is strict: a tiny margin counts, equal dates do not.
  EXPECT_TRUE(isLater(Date{21.0001}, Date{21.0}));
  EXPECT_FALSE(isLater(Date{21.0}, Date{21.0}));
}

}  // namespace
}  // namespace kestrel::dispatch
