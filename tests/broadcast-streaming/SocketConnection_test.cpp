#include "broadcast-extension/SocketConnection.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/foundation/Thread.h"
#include "platform/foundation/ThreadLabel.h"
#include "tests/broadcast-streaming/TestSupport.h"

namespace kestrel {
namespace {

using testing::acceptPending;
using testing::listenAt;

// Only connect() makes a connection (its streams' delegates hold it weakly): code outside the
// class can neither make the token nor pass one as "{}".
template <class Input, class Output>
concept connectionMadeOutsideConnect =
    requires(Input in, Output out) { SocketConnection({}, in, out); };
static_assert(!std::is_default_constructible_v<SocketConnection::Token>);
static_assert(!connectionMadeOutsideConnect<std::shared_ptr<foundation::InputStream>,
                                            std::shared_ptr<foundation::OutputStream>>);
using testing::openDescriptorCount;
using testing::TempDir;
using testing::waitFor;

// What the callbacks saw, from whichever thread they ran on.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> threads;
  std::atomic<int> opens{0}, closes{0}, spaces{0};

  void note(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    threads.push_back(foundation::currentThreadLabel());
  }
  void attach(SocketConnection& connection) {
    connection.onOpen = [this] { note("open"); ++opens; };
    connection.onClose = [this] { note("close"); ++closes; };
    connection.onSpaceAvailable = [this] { note("space"); ++spaces; };
  }
  std::vector<std::string> threadLabels() {
    std::lock_guard lock(mutex);
    return threads;
  }
};

// Whether the peer sees end of stream (the connection's descriptor has closed) within the wait.
bool peerSeesEnd(int peer) {
  return waitFor([peer] {
    char byte;
    ssize_t n = ::recv(peer, &byte, 1, MSG_DONTWAIT);
    return n == 0;
  });
}

class SocketConnectionTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string socketPath() const { return dir.path() + "/rtc_SSFD"; }
};

TEST_F(SocketConnectionTest, PathLimitIsCountedInUtf8BytesAndCheckedBeforeAnyAttempt) {
  // 103 bytes connects.
  std::string prefix = dir.path() + "/";
  std::string at103 = prefix + std::string(103 - prefix.size(), 'a');
  ASSERT_EQ(at103.size(), 103u);
  int listener = listenAt(at103);
  ASSERT_GE(listener, 0);
  auto connection = SocketConnection::connect(at103);
  ASSERT_TRUE(connection);
  int accepted = acceptPending(listener);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  connection.reset();

  // 104 bytes whose first 103 name the listening socket: refused before any attempt, so nothing
  // reaches the listener (a truncating implementation would connect to it), and no descriptor
  // is left open.
  int before = openDescriptorCount();
  EXPECT_FALSE(SocketConnection::connect(at103 + "a"));
  EXPECT_EQ(acceptPending(listener), -1);
  EXPECT_EQ(openDescriptorCount(), before);

  // 52 two-byte characters: 104 bytes, refused though it has only 52 characters.
  std::string twoByte;
  for (int i = 0; i < 52; ++i) twoByte += "\xc3\xa9";  // é
  EXPECT_FALSE(SocketConnection::connect(twoByte));
  EXPECT_EQ(openDescriptorCount(), before);

  // The same byte rule with a real folder: 103 bytes of mixed characters connect, 104 do not.
  auto mixedPath = [&](std::size_t bytes) {
    std::string path = prefix + "x";
    if ((bytes - path.size()) % 2 != 0) path += "y";
    while (path.size() < bytes) path += "\xc3\xa9";
    return path;
  };
  std::string odd = mixedPath(103);
  ASSERT_EQ(odd.size(), 103u);
  int mixedListener = listenAt(odd);
  ASSERT_GE(mixedListener, 0);
  EXPECT_TRUE(SocketConnection::connect(odd));
  std::string even = mixedPath(104);
  ASSERT_EQ(even.size(), 104u);
  EXPECT_FALSE(SocketConnection::connect(even));
  ::close(mixedListener);
  ::close(listener);
}

TEST_F(SocketConnectionTest, NoListenerGivesNoneWithTheSocketClosed) {
  int before = openDescriptorCount();
  EXPECT_FALSE(SocketConnection::connect(socketPath()));  // no socket file
  int bound = listenAt(socketPath(), /*listening=*/false);  // a socket file, nobody listening
  ASSERT_GE(bound, 0);
  int withBound = openDescriptorCount();
  EXPECT_FALSE(SocketConnection::connect(socketPath()));
  EXPECT_EQ(openDescriptorCount(), withBound);
  ::close(bound);
  ::unlink(socketPath().c_str());
  EXPECT_EQ(openDescriptorCount(), before);

  // Nothing carries over: once someone listens, the next call connects.
  int listener = listenAt(socketPath());
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(SocketConnection::connect(socketPath()));
  ::close(listener);
}

TEST_F(SocketConnectionTest, AFullListenQueueFailsTheAttemptInsteadOfWaiting) {
  // A listener that never accepts: once its queue is full, an attempt must come back with none
  // (a blocking connect would wait here until the listener went away).
  int listener = listenAt(socketPath());
  ASSERT_GE(listener, 0);
  std::vector<std::shared_ptr<SocketConnection>> queued;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    auto connection = SocketConnection::connect(socketPath());
    if (connection)
      queued.push_back(std::move(connection));
    else
      refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(queued.empty());
  ::close(listener);
}

TEST_F(SocketConnectionTest, PeerCloseCallsOnCloseOnceOnTheSocketThreadThenTheThreadEnds) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  ASSERT_TRUE(connection);
  int peer = acceptPending(listener);
  ASSERT_GE(peer, 0);

  Recorder recorder;
  recorder.attach(*connection);
  std::atomic<int> quality{0};
  connection->onOpen = [&] {
    recorder.note("open");
    ++recorder.opens;
    quality = static_cast<int>(foundation::currentQualityOfService());
  };
  connection->open();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  EXPECT_EQ(quality, static_cast<int>(foundation::QualityOfService::userInitiated));

  // Bytes from the app are read and dropped; they call nothing.
  ASSERT_EQ(::send(peer, "abc", 3, MSG_NOSIGNAL), 3);
  ::close(peer);
  ASSERT_TRUE(waitFor([&] { return recorder.closes == 1; }));

  std::weak_ptr<SocketConnection> weak = connection;
  connection->close();  // no further effect
  connection.reset();
  ASSERT_TRUE(waitFor([&] { return weak.expired(); }));  // the socket thread has let go
  EXPECT_EQ(recorder.opens, 1);
  EXPECT_EQ(recorder.closes, 1);
  for (const auto& label : recorder.threadLabels()) EXPECT_EQ(label, "kestrel.broadcast.socket");
  ::close(listener);
}

TEST_F(SocketConnectionTest, BytesFromTheAppAreDroppedAndTheConnectionStaysUp) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  ASSERT_TRUE(connection);
  int peer = acceptPending(listener);
  ASSERT_GE(peer, 0);
  Recorder recorder;
  recorder.attach(*connection);
  connection->open();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::send(peer, "abc", 3, MSG_NOSIGNAL), 3);
    // Nothing left unread on the app's side: the connection has read all three bytes.
    ASSERT_TRUE(waitFor([peer] {
      int unread = -1;
      return ::ioctl(peer, SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
    // A frame written after that still goes out whole and arrives.
    const std::string frame = "frame " + std::to_string(round);
    std::atomic<std::int64_t> written{0};
    connection->enqueue([&] {
      written = connection->write(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                  static_cast<std::int64_t>(frame.size()));
    });
    ASSERT_TRUE(waitFor([&] { return written != 0 || recorder.closes > 0; }));
    ASSERT_EQ(recorder.closes, 0);
    ASSERT_EQ(written, static_cast<std::int64_t>(frame.size()));
    std::string received(frame.size(), '\0');
    ASSERT_EQ(::recv(peer, received.data(), received.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(frame.size()));
    EXPECT_EQ(received, frame);
  }

  // The app's close is still heard.
  ::close(peer);
  ASSERT_TRUE(waitFor([&] { return recorder.closes == 1; }));
  ::close(listener);
}

TEST_F(SocketConnectionTest, CloseBeforeOpenShutsWithoutOpeningOrCallingBack) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  ASSERT_TRUE(connection);
  int peer = acceptPending(listener);
  Recorder recorder;
  recorder.attach(*connection);
  connection->close();
  connection->close();
  std::weak_ptr<SocketConnection> weak = connection;
  connection->open();
  connection.reset();
  ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
  EXPECT_TRUE(peerSeesEnd(peer));
  EXPECT_TRUE(recorder.events.empty());
  ::close(peer);
  ::close(listener);
}

TEST_F(SocketConnectionTest, NeverOpenedConnectionClosesItsDescriptorWhenDestroyed) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  int peer = acceptPending(listener);
  connection->close();
  char byte;
  EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), -1);  // still connected until destroyed
  connection.reset();
  EXPECT_TRUE(peerSeesEnd(peer));
  ::close(peer);
  ::close(listener);
}

TEST_F(SocketConnectionTest, CloseTwiceAndFromInsideOnCloseNeitherDeadlocksNorRepeats) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  int peer = acceptPending(listener);
  std::atomic<int> closes{0};
  std::shared_ptr<SocketConnection> held = connection;
  std::mutex heldMutex;
  connection->onClose = [&] {
    ++closes;
    std::lock_guard lock(heldMutex);
    held->close();
    held->close();
    held.reset();  // the user may drop its reference here
  };
  std::atomic<bool> opened{false};
  connection->onOpen = [&] { opened = true; };
  std::weak_ptr<SocketConnection> weak = connection;
  connection->open();
  connection.reset();
  ASSERT_TRUE(waitFor([&] { return opened.load(); }));
  ::close(peer);
  ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
  // The handler may still be finishing with `held` on the connection's thread: the lock orders
  // its last touch before `held` and the mutex go with this test.
  {
    std::lock_guard lock(heldMutex);
    EXPECT_FALSE(held);
  }
  EXPECT_EQ(closes, 1);
  ::close(listener);
}

TEST_F(SocketConnectionTest, CloseWhileRunningShutsWithoutOnCloseAndNoEventFollows) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  int peer = acceptPending(listener);
  Recorder recorder;
  recorder.attach(*connection);
  connection->open();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  std::weak_ptr<SocketConnection> weak = connection;
  connection->close();
  EXPECT_TRUE(peerSeesEnd(peer));
  // The app's bytes and its close after the shut-down reach nobody.
  ::send(peer, "x", 1, MSG_NOSIGNAL);
  ::close(peer);
  connection.reset();
  ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
  EXPECT_EQ(recorder.closes, 0);
  EXPECT_EQ(recorder.opens, 1);
  ::close(listener);
}

TEST_F(SocketConnectionTest, EnqueueRunsInOrderOnTheSocketThreadOnlyWhileItRuns) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  int peer = acceptPending(listener);
  std::atomic<bool> droppedRan{false};
  connection->enqueue([&] { droppedRan = true; });  // before the run loop exists: dropped
  std::atomic<bool> opened{false};
  connection->onOpen = [&] { opened = true; };
  connection->open();
  ASSERT_TRUE(waitFor([&] { return opened.load(); }));

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> labels;
  for (int i = 0; i < 50; ++i) {
    connection->enqueue([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      labels.push_back(foundation::currentThreadLabel());
    });
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return order.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (const auto& label : labels) EXPECT_EQ(label, "kestrel.broadcast.socket");
  EXPECT_FALSE(droppedRan);

  // After the thread has ended, enqueued tasks never run (and are let go).
  std::weak_ptr<SocketConnection> weakThread = connection;
  ::close(peer);
  auto keep = connection;  // keep the object to post to its ended loop
  connection.reset();
  ASSERT_TRUE(waitFor([&] { return weakThread.use_count() == 1; }));
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weakToken = token;
  std::atomic<bool> lateRan{false};
  keep->enqueue([&lateRan, token] { lateRan = true; });
  token.reset();
  EXPECT_TRUE(weakToken.expired());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(lateRan);
  ::close(listener);
}

TEST_F(SocketConnectionTest, WritesReachThePeerAndAWriteToAGonePeerFailsWithoutSigpipe) {
  int listener = listenAt(socketPath());
  auto connection = SocketConnection::connect(socketPath());
  int peer = acceptPending(listener);
  Recorder recorder;
  recorder.attach(*connection);
  connection->open();
  ASSERT_TRUE(waitFor([&] { return recorder.spaces >= 1; }));

  std::atomic<std::int64_t> first{0};
  connection->enqueue([&] {
    static const std::uint8_t bytes[] = {'h', 'e', 'l', 'l', 'o'};
    first = connection->hasSpaceAvailable() ? connection->write(bytes, 5) : -100;
  });
  ASSERT_TRUE(waitFor([&] { return first != 0; }));
  EXPECT_EQ(first, 5);
  char received[5] = {};
  ASSERT_TRUE(waitFor([&] { return ::recv(peer, received, 5, MSG_DONTWAIT | MSG_PEEK) == 5; }));
  EXPECT_EQ(std::string(received, 5), "hello");

  // The app goes away just before a write: the write fails, the process gets no SIGPIPE, and
  // the connection reports its close once.
  std::atomic<std::int64_t> late{1};
  connection->enqueue([&] {
    ::close(peer);
    static const std::uint8_t byte = 'x';
    std::int64_t result = 1;
    for (int i = 0; i < 4 && result > 0; ++i) result = connection->write(&byte, 1);
    late = result;
  });
  ASSERT_TRUE(waitFor([&] { return late != 1; }));
  EXPECT_LE(late, 0);
  ASSERT_TRUE(waitFor([&] { return recorder.closes == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder.closes, 1);
  ::close(listener);
}

}  // namespace
}  // namespace kestrel
