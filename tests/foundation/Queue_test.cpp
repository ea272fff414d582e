#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/ThreadLabel.h"

namespace kestrel::dispatch {
namespace {

TEST(SerialQueue, RunsInOrderOnItsLabelledThread) {
  std::vector<int> seen;
  std::string label;
  {
    auto queue = SerialQueue::create("kestrel.test.queue");
    for (int i = 0; i < 100; ++i) queue->async([&seen, i] { seen.push_back(i); });
    queue->sync([&] { label = foundation::currentThreadLabel(); });
    EXPECT_FALSE(queue->isCurrent());
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(label, "kestrel.test.queue");
}

TEST(SerialQueue, LastReferenceDroppedByItsOwnTask) {
  // A timer's handler may hold the queue it runs on; dropping it there must not free the queue's
  // machinery under the running task.
  auto queue = SerialQueue::create("kestrel.test.self");
  SerialQueue* raw = queue.get();
  std::promise<void> go, done;
  std::shared_future<void> started = go.get_future().share();
  raw->async([started] { started.wait(); });  // both posts return before the queue can go
  raw->async([q = std::move(queue), &done]() mutable {
    q.reset();
    done.set_value();
  });
  go.set_value();
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(MainQueue, TasksFromOtherThreadsRunWhenPumped) {
  std::atomic<int> ran{0};
  bool onMain = false;
  auto other = SerialQueue::create("kestrel.test.poster");
  other->sync([&] {
    mainQueue().async([&] {
      onMain = mainQueue().isCurrent();
      ++ran;
    });
  });
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(mainQueue().runUntil([&] { return ran == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(mainQueue().isCurrent());
}

}  // namespace
}  // namespace kestrel::dispatch
