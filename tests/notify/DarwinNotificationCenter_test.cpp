#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/foundation/FileManager.h"
#include "tests/bundle/TempDir.h"

extern char** environ;

namespace kestrel::foundation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// For a wait whose failure leaves a thread stuck that the centre would join on the way out: the
// test could not end then, so it reports and leaves at once.
void waitOrQuit(const std::function<bool()>& done, const char* stuck) {
  if (waitFor(done, 30s)) return;
  std::fprintf(stderr, "%s\n", stuck);
  std::_Exit(1);
}

std::vector<std::string> socketFiles(const fs::path& dir) {
  std::error_code ec;
  auto names = contentsOfDirectory(dir, ec);
  std::vector<std::string> out;
  if (names)
    for (auto& n : *names)
      if (n.ends_with(".sock")) out.push_back(n);
  return out;
}

// Collects deliveries: (observer tag, name).
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> seen;
  void add(int tag, std::string_view name) {
    std::lock_guard lock(mutex);
    seen.emplace_back(tag, std::string(name));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

DarwinNotificationCenter::Handler record(Recorder& r, int tag) {
  return [&r, tag](DarwinNotificationCenter&, const void*, std::string_view name, const void* object,
                   const Value::Dictionary* userInfo) {
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(userInfo, nullptr);
    r.add(tag, name);
  };
}

TEST(DarwinNotificationCenter, DeliversByNameToEveryRegistrationAndStopsWithTheLast) {
  testing::TempDir dir;
  DarwinNotificationCenter center(dir.path());
  Recorder r;
  int a = 0, b = 0;
  ASSERT_TRUE(center.addObserver(&a, record(r, 1), "g.broadcast.started"));
  ASSERT_TRUE(center.addObserver(&b, record(r, 2), "g.broadcast.started"));
  ASSERT_TRUE(center.addObserver(&b, record(r, 3), "g.broadcast.stopped"));
  EXPECT_EQ(socketFiles(dir.path()).size(), 1u);  // one socket per centre

  center.postNotification("g.broadcast.started");
  ASSERT_TRUE(waitFor([&] { return r.count() == 2; }));
  center.postNotification("g.broadcast.stopped");
  center.postNotification("g.broadcast.other");
  ASSERT_TRUE(waitFor([&] { return r.count() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.count(), 3u);
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.seen[2], (std::pair<int, std::string>{3, "g.broadcast.stopped"}));
  }

  center.removeEveryObserver(&a);
  EXPECT_EQ(socketFiles(dir.path()).size(), 1u);
  center.removeEveryObserver(&b);  // the last one: the receive thread stops, the socket goes
  EXPECT_TRUE(waitFor([&] { return socketFiles(dir.path()).empty(); }));

  // A new first observer binds again.
  ASSERT_TRUE(center.addObserver(&a, record(r, 4), "again"));
  center.postNotification("again");
  EXPECT_TRUE(waitFor([&] { return r.count() == 4; }));
}

TEST(DarwinNotificationCenter, PostCleansUpStaleSocketsAndIgnoresOtherFiles) {
  testing::TempDir dir;
  // A socket file whose process is gone: bound, then closed.
  const auto stale = dir.path() / "99999-0.sock";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  std::ofstream(dir.path() / "notes.txt") << "x";

  DarwinNotificationCenter center(dir.path());
  Recorder r;
  int o = 0;
  ASSERT_TRUE(center.addObserver(&o, record(r, 1), "n"));
  center.postNotification("n");
  EXPECT_TRUE(waitFor([&] { return r.count() == 1; }));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_EQ(socketFiles(dir.path()).size(), 1u);  // the live one stays
  center.removeEveryObserver(&o);

  // Posting into a missing folder is no error.
  DarwinNotificationCenter nowhere(dir.path() / "missing");
  nowhere.postNotification("n");
}

TEST(DarwinNotificationCenter, RemovalWaitsForARunningDeliveryAndNoneStartsAfter) {
  testing::TempDir dir;
  DarwinNotificationCenter center(dir.path());
  std::atomic<bool> inside{false}, release{false}, finished{false};
  std::atomic<int> deliveries{0};
  int slow = 0, other = 0;
  center.addObserver(&slow,
                     [&](DarwinNotificationCenter&, const void*, std::string_view, const void*,
                         const Value::Dictionary*) {
                       ++deliveries;
                       inside = true;
                       while (!release) std::this_thread::sleep_for(1ms);
                       finished = true;
                     },
                     "n");
  Recorder r;
  center.addObserver(&other, record(r, 1), "keep");  // keeps the receive thread alive
  center.postNotification("n");
  ASSERT_TRUE(waitFor([&] { return inside.load(); }));

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    center.removeEveryObserver(&slow);
    EXPECT_TRUE(finished.load());  // the running delivery ended before removal returned
    removed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed.load());
  release = true;
  remover.join();

  center.postNotification("n");
  center.postNotification("keep");
  ASSERT_TRUE(waitFor([&] { return r.count() == 1; }));  // later posts were read
  EXPECT_EQ(deliveries.load(), 1);
  center.removeEveryObserver(&other);
}

TEST(DarwinNotificationCenter, RemovalFromInsideADeliveryDoesNotWaitForItself) {
  testing::TempDir dir;
  DarwinNotificationCenter center(dir.path());
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  int self = 0;
  center.addObserver(&self,
                     [&](DarwinNotificationCenter& c, const void* observer, std::string_view,
                         const void*, const Value::Dictionary*) {
                       ++calls;
                       c.removeEveryObserver(observer);  // the last registration, too
                       returned = true;
                     },
                     "n");
  center.addObserver(&self,
                     [&](DarwinNotificationCenter&, const void*, std::string_view, const void*,
                         const Value::Dictionary*) { ++calls; },
                     "n");
  center.postNotification("n");
  ASSERT_TRUE(waitFor([&] { return returned.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);  // the second registration was removed before its turn
  EXPECT_TRUE(waitFor([&] { return socketFiles(dir.path()).empty(); }));
}

// A delivery that removes the last registration retires its receive thread, which still finishes
// that delivery; observers added from another thread meanwhile (two in a row, as the broadcast
// module adds them) must not wait for that thread while it holds what the delivery needs, nor
// join it a second time once it is gone.
TEST(DarwinNotificationCenter, AddingWhileARetiredReceiverFinishesItsDelivery) {
  testing::TempDir dir;
  DarwinNotificationCenter center(dir.path());
  std::atomic<bool> retired{false};
  int self = 0, other = 0;
  center.addObserver(&self,
                     [&](DarwinNotificationCenter& c, const void* observer, std::string_view,
                         const void*, const Value::Dictionary*) {
                       c.removeEveryObserver(observer);  // the last: this thread retires
                       retired = true;
                       std::this_thread::sleep_for(100ms);  // the other observer comes meanwhile
                     },
                     "n");
  center.postNotification("n");
  ASSERT_TRUE(waitFor([&] { return retired.load(); }));
  Recorder r;
  std::atomic<bool> done{false};
  bool addedStarted = false, addedStopped = false;
  std::string failure;
  std::thread adder([&] {
    try {
      addedStarted = center.addObserver(&other, record(r, 1), "started");
      addedStopped = center.addObserver(&other, record(r, 2), "stopped");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  waitOrQuit([&] { return done.load(); },
             "addObserver and the retired delivery wait for each other");
  adder.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(addedStarted);
  EXPECT_TRUE(addedStopped);

  center.postNotification("started");
  center.postNotification("stopped");
  center.deliverPending();
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.seen, (std::vector<std::pair<int, std::string>>{{1, "started"}, {2, "stopped"}}));
  }
  center.removeEveryObserver(&other);
}

// An observer that, inside its own delivery, removes its last registration (so the receive thread
// it runs on retires) and registers again, as a re-subscription does: the new registration gets a
// receiver of its own and keeps receiving, round after round.
TEST(DarwinNotificationCenter, ResubscribingFromInsideItsOwnDeliveryKeepsReceiving) {
  testing::TempDir dir;
  DarwinNotificationCenter center(dir.path());
  std::atomic<int> delivered{0}, resubscribed{0};
  int self = 0;
  DarwinNotificationCenter::Handler resubscribe;
  resubscribe = [&](DarwinNotificationCenter& c, const void* observer, std::string_view name,
                    const void*, const Value::Dictionary*) {
    ++delivered;
    c.removeEveryObserver(observer);  // the last registration: this thread retires
    if (c.addObserver(observer, resubscribe, std::string(name))) ++resubscribed;
  };
  ASSERT_TRUE(center.addObserver(&self, resubscribe, "n"));
  // Each post reaches the registration the previous delivery made. Waited for by the
  // re-subscription itself: between the removal and the add nothing is observed, so
  // deliverPending() could return before the delivery ends.
  for (int round = 1; round <= 4; ++round) {
    center.postNotification("n");
    waitOrQuit([&] { return resubscribed.load() >= round; },
               "a re-subscription from inside a delivery did not return");
    EXPECT_EQ(resubscribed.load(), round);
    EXPECT_EQ(delivered.load(), round);
  }
  center.removeEveryObserver(&self);
  EXPECT_TRUE(waitFor([&] { return socketFiles(dir.path()).empty(); }, 30s));
}

TEST(DarwinNotificationCenter, DeliverPendingReturnsOnceWhatWasReceivedIsDelivered) {
  testing::TempDir dir;
  DarwinNotificationCenter center(dir.path());
  center.deliverPending();  // nothing observed: at once

  std::atomic<int> delivered{0};
  int slow = 0;
  center.addObserver(&slow,
                     [&](DarwinNotificationCenter&, const void*, std::string_view, const void*,
                         const Value::Dictionary*) {
                       std::this_thread::sleep_for(20ms);
                       ++delivered;
                     },
                     "n");
  center.deliverPending();  // nothing received
  EXPECT_EQ(delivered.load(), 0);
  for (int i = 0; i < 6; ++i) center.postNotification("n");  // few enough to be queued at once
  center.deliverPending();
  EXPECT_EQ(delivered.load(), 6);

  // From inside a delivery it does not wait for itself.
  std::atomic<bool> returned{false};
  int self = 0;
  center.addObserver(&self,
                     [&](DarwinNotificationCenter& c, const void*, std::string_view, const void*,
                         const Value::Dictionary*) {
                       c.deliverPending();
                       returned = true;
                     },
                     "inside");
  center.postNotification("inside");
  center.deliverPending();
  EXPECT_TRUE(returned.load());
  center.removeEveryObserver(&slow);
  center.removeEveryObserver(&self);
  center.deliverPending();
}

TEST(DarwinNotificationCenter, ConcurrentPostsAndRemovals) {
  testing::TempDir dir;
  DarwinNotificationCenter center(dir.path());
  std::vector<int> observers(8);
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) center.postNotification("n");
  });
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> afterRemoval{0};
    std::atomic<bool> removedAll{false};
    for (auto& o : observers)
      center.addObserver(&o,
                         [&](DarwinNotificationCenter&, const void*, std::string_view, const void*,
                             const Value::Dictionary*) {
                           if (removedAll) ++afterRemoval;
                         },
                         "n");
    std::this_thread::sleep_for(2ms);
    for (auto& o : observers) center.removeEveryObserver(&o);
    removedAll = true;
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(afterRemoval.load(), 0);
  }
  stop = true;
  poster.join();
}

// Runs the helper with the device root set; answers its exit status.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string read() {
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Child spawnHelper(const fs::path& root, std::vector<std::string> args) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<std::string> env{"KESTREL_DEVICE_ROOT=" + root.string()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KESTREL_DEVICE_ROOT=", 20) != 0) env.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = NOTIFY_HELPER;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  child.out = pipefd[0];
  return child;
}

TEST(DarwinNotificationCenter, PostsReachOtherProcessesBothWays) {
  testing::TempDir dir;
  // Another process posts; this one observes through a centre in the same device root.
  DarwinNotificationCenter center(dir.path() / "notify");
  Recorder r;
  int o = 0;
  ASSERT_TRUE(center.addObserver(&o, record(r, 1), "group.k.broadcast.started"));
  auto poster = spawnHelper(dir.path(), {"post", "group.k.broadcast.started"});
  EXPECT_EQ(poster.wait(), 0);
  EXPECT_TRUE(waitFor([&] { return r.count() == 1; }));
  center.removeEveryObserver(&o);

  // Another process observes; this one posts.
  auto observer = spawnHelper(dir.path(), {"observe", "group.k.broadcast.stopped"});
  ASSERT_EQ(observer.readLine(), "ready");
  center.postNotification("group.k.broadcast.stopped");
  EXPECT_EQ(observer.read(), "got group.k.broadcast.stopped\n");
  EXPECT_EQ(observer.wait(), 0);
  EXPECT_TRUE(socketFiles(dir.path() / "notify").empty());  // it cleaned up after itself
}

}  // namespace
}  // namespace kestrel::foundation
