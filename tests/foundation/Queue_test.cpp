#include <gtest/gtest.h>

#include <atomic>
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
