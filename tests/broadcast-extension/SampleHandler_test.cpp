/*
 * Drives SampleHandler through an injected environment. Fake connections and senders record what
 * they are asked, and a manual clock and timer factory let each connect attempt be fired by hand.
 * The fixture collects posted events, finish errors and attempted socket paths under one mutex.
 * The tests pin the start order (post, then path lookup), the 250 ms retry loop with its 20-second
 * give-up, teardown from either side, and the 50 ms presentation-time spacing of video frames
 * before they reach the sender. A derived fixture swaps in the system timer factory to exercise
 * the real connect queue and a closing socket thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "broadcast-extension/SampleHandler.h"
#include "platform/dispatch/ManualTimer.h"
#include "platform/foundation/ThreadLabel.h"

namespace kestrel {
namespace {

using BroadcastChannel::EndReason;
using BroadcastChannel::Event;
using coremedia::CMTime;
using coremedia::SampleBuffer;
using coremedia::SampleBufferType;
using namespace std::chrono_literals;

// An uploader that records what it was offered and answers as told (true by default).
struct FakeSender final : FrameSender {
  std::mutex mutex;
  std::vector<CMTime> offered;
  std::deque<bool> answers;
  // Every offer is recorded before the answer is chosen, so a refused frame still shows in seen().
  // Once the scripted answers run out, every later offer is accepted.
  bool send(const SampleBuffer& buffer) override {
    std::lock_guard lock(mutex);
    offered.push_back(buffer.presentationTimeStamp());
    if (answers.empty()) return true;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  // Returns a copy made under the lock, so a test can compare it while another thread keeps
  // sending.
  std::vector<CMTime> seen() {
    std::lock_guard lock(mutex);
    return offered;
  }
};

struct FakeConnection final : FrameConnection {
  // makeUploader hands out this same sender each time, so a test can read back every frame offered
  // through any uploader.
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::mutex mutex;
  std::function<void()> onClose;
  // These counters are atomic because the threaded tests read them while the connect queue or the
  // socket thread changes them.
  std::atomic<int> uploadersMade{0}, opens{0}, closes{0};
  std::shared_ptr<FrameSender> makeUploader() override {
    ++uploadersMade;
    return sender;
  }
  void setOnClose(std::function<void()> f) override {
    std::lock_guard lock(mutex);
    onClose = std::move(f);
  }
  void open() override { ++opens; }
  void close() override { ++closes; }
  // The app's end closes: what the socket thread reports.
  void peerCloses() {
    // The callback is copied under the lock and called after releasing it, so the callback can
    // call setOnClose without blocking on this mutex.
    std::function<void()> f;
    {
      std::lock_guard lock(mutex);
      f = onClose;
    }
    if (f) f();
  }
};

// Builds a video sample with no pixel data, stamped ms on a 1000 timescale, which is all the
// spacing logic looks at.
SampleBuffer video(std::int64_t ms) { return SampleBuffer::video(nullptr, CMTime::make(ms, 1000)); }

std::vector<std::int64_t> millis(const std::vector<CMTime>& times) {
  std::vector<std::int64_t> out;
  // Converts each time to whole milliseconds, e.g. 690/600 gives 1150. An invalid time becomes -1
  // so a test can see where one was offered.
  for (auto t : times) out.push_back(t.isValid() ? t.value * 1000 / t.timescale : -1);
  return out;
}

class SampleHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<dispatch::ManualWallClock> clock = std::make_shared<dispatch::ManualWallClock>();
  std::shared_ptr<dispatch::ManualTimerFactory> timers = std::make_shared<dispatch::ManualTimerFactory>();
  // The fake connect only records this path and never opens it.
  std::optional<std::string> path = "/dev/null/AppGroups/g/rtc_SSFD";
  std::mutex mutex;
  std::vector<Event> posts;
  std::vector<foundation::Error> errors;
  std::vector<std::string> attempts;
  // Answers each attempt; none by default (nobody listening).
  std::function<std::shared_ptr<FrameConnection>()> listener = [] { return nullptr; };
  std::shared_ptr<SampleHandler> handler;

  SampleHandlerEnvironment environment() {
    SampleHandlerEnvironment env;
    // Each attempt is logged with its path before the current listener answers, so attemptCount
    // counts failed attempts too.
    env.connect = [this](const std::string& p) {
      {
        std::lock_guard lock(mutex);
        attempts.push_back(p);
      }
      return listener();
    };
    env.clock = clock;
    env.timers = timers;
    env.post = [this](Event e) {
      std::lock_guard lock(mutex);
      posts.push_back(e);
    };
    env.socketPath = [this] { return path; };
    // End messages are fixed to English so expectError can compare exact text.
    env.message = [](EndReason r) { return BroadcastChannel::message(r, {"en-US"}); };
    return env;
  }

  void make(SampleHandlerEnvironment env) {
    handler = SampleHandler::create(std::move(env));
    // Finish errors share the mutex with posts because the threaded tests report the end from
    // another thread.
    handler->setFinishHandler([this](const foundation::Error& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    });
  }
  void SetUp() override { make(environment()); }
  void TearDown() override {
    for (auto& t : timers->timers()) t->cancel();  // breaks the timer-handler cycle of a live retry
  }

  // This is the newest timer from the factory, the one the latest broadcastStarted scheduled.
  std::shared_ptr<dispatch::ManualTimer> timer() { return timers->last(); }
  std::vector<Event> postsSeen() {
    std::lock_guard lock(mutex);
    return posts;
  }
  std::vector<foundation::Error> errorsSeen() {
    std::lock_guard lock(mutex);
    return errors;
  }
  std::size_t attemptCount() {
    std::lock_guard lock(mutex);
    return attempts.size();
  }
  // Starts a broadcast whose first attempt connects; answers the connection.
  std::shared_ptr<FakeConnection> stream() {
    auto c = std::make_shared<FakeConnection>();
    listener = [c] { return c; };
    handler->broadcastStarted(std::nullopt);
    // Firing runs the first attempt at once. That attempt connects and opens the fake, which
    // stream() then returns for the test to drive.
    EXPECT_TRUE(timer()->fire());
    EXPECT_EQ(c->opens.load(), 1);
    return c;
  }
};

// Every end the handler reports uses this error domain, carries one user-info entry, and has
// env.message's text as its localized description.
void expectError(const foundation::Error& e, int code, const std::string& message) {
  EXPECT_EQ(e.domain, "RPRecordingErrorDomain");
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.userInfo.size(), 1u);
  EXPECT_EQ(e.localizedDescription(), message);
}

// Only create() makes a handler (made any other way, its first weak callback would throw): code
// outside the class can neither make the token nor pass one as "{}".
template <class Environment>
concept madeOutsideCreate = requires(Environment env) { SampleHandler({}, std::move(env)); };
// Together the two asserts show construction is possible only inside create(). Token has no
// default constructor, and "{}" cannot stand in for it.
static_assert(!std::is_default_constructible_v<SampleHandler::Token>);
static_assert(!madeOutsideCreate<SampleHandlerEnvironment>);

TEST_F(SampleHandlerTest, RegisteredByNameAsTheBroadcastSampleHandler) {
  // After registration the class is found by name as a broadcast sample handler subclass.
  // Instantiating it yields a SampleHandler whose runtime class is the registered one.
  registerExtensionClasses();
  const foundation::Class* cls = foundation::Runtime::classNamed("SampleHandler");
  ASSERT_TRUE(cls);
  EXPECT_TRUE(cls->isSubclassOf(replaykit::BroadcastSampleHandler::runtimeClass()));
  auto made = cls->instantiate();
  ASSERT_TRUE(std::dynamic_pointer_cast<SampleHandler>(made));
  EXPECT_EQ(&made->objectClass(), cls);
  // The timer tests below rely on this retry period.
  EXPECT_EQ(SampleHandler::connectRetry(), 250ms);
}

TEST_F(SampleHandlerTest, NoSocketPathEndsAtOnceWithUnavailable) {
  // Without a socket path the handler ends with code 3 at once, having already posted started.
  path.reset();
  handler->broadcastStarted(std::nullopt);
  EXPECT_EQ(postsSeen(), (std::vector<Event>{Event::started}));  // posted first
  ASSERT_EQ(errorsSeen().size(), 1u);
  expectError(errorsSeen()[0], 3, "Screen sharing isn't available in this build of Kestrel.");
  EXPECT_TRUE(timers->timers().empty());  // no timer, no attempt
  EXPECT_EQ(attemptCount(), 0u);
}

TEST_F(SampleHandlerTest, PostsStartedBeforeItLooksForTheSocketPath) {
  // Both branches must show the same order: the started post always comes before the path lookup,
  // whatever the lookup returns.
  for (bool withPath : {true, false}) {
    SCOPED_TRACE(withPath ? "with a path" : "without a path");
    std::vector<std::string> calls;
    auto env = environment();
    // These overrides write both kinds of call into one vector to capture their relative order.
    env.post = [&](Event e) { calls.push_back(e == Event::started ? "post started" : "post stopped"); };
    env.socketPath = [&]() -> std::optional<std::string> {
      calls.push_back("socket path");
      return withPath ? path : std::nullopt;
    };
    make(std::move(env));
    handler->broadcastStarted(std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"post started", "socket path"}));
  }
}

TEST_F(SampleHandlerTest, RetriesEvery250msUntilAFailedAttemptPast20Seconds) {
  const auto start = clock->now();
  handler->broadcastStarted(std::nullopt);
  auto t = timer();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isResumed());
  // A start of zero runs the first attempt as soon as the timer resumes, and zero leeway keeps
  // each tick exact.
  EXPECT_EQ(t->start(), 0ns);  // first run now
  EXPECT_EQ(t->interval(), 250ms);
  EXPECT_EQ(t->leeway(), 0ns);
  EXPECT_EQ(postsSeen(), (std::vector<Event>{Event::started}));

  // Each of the 81 ticks is a failed attempt, because the default listener answers nothing.
  for (int tick = 0; tick <= 80; ++tick) {  // 0, 0.25, ... 20.0 seconds
    clock->set(dispatch::addingSeconds(start, tick * 0.25));
    ASSERT_TRUE(t->fire()) << tick;
  }
  EXPECT_EQ(attemptCount(), 81u);
  EXPECT_TRUE(errorsSeen().empty());  // exactly 20 s is not later than the deadline
  EXPECT_EQ(t->cancelCount(), 0);

  // One millisecond past the deadline, a failed attempt ends the broadcast with code 2 and cancels
  // the timer. A later fire then does nothing.
  clock->set(dispatch::addingSeconds(start, 20.001));
  ASSERT_TRUE(t->fire());
  ASSERT_EQ(errorsSeen().size(), 1u);
  expectError(errorsSeen()[0], 2, "Open Kestrel and start your bodycam from there.");
  EXPECT_GE(t->cancelCount(), 1);
  EXPECT_FALSE(t->fire());
  EXPECT_EQ(postsSeen(), (std::vector<Event>{Event::started}));  // no stopped notification
  {
    std::lock_guard lock(mutex);
    // connect is given exactly the path that socketPath returned.
    EXPECT_EQ(attempts.front(), *path);
  }
}

TEST_F(SampleHandlerTest, AnAttemptThatSucceedsAfter20SecondsIsTaken) {
  const auto start = clock->now();
  handler->broadcastStarted(std::nullopt);
  auto c = std::make_shared<FakeConnection>();
  // The deadline only ends the broadcast after a failed attempt. A connection found at 25 s is
  // kept, no error is reported, and the timer is cancelled once.
  clock->set(dispatch::addingSeconds(start, 25.0));
  listener = [c] { return c; };
  ASSERT_TRUE(timer()->fire());
  EXPECT_EQ(c->opens.load(), 1);
  EXPECT_TRUE(errorsSeen().empty());
  EXPECT_EQ(timer()->cancelCount(), 1);
}

TEST_F(SampleHandlerTest, AConnectionAfterFiveSecondsStreams) {
  const auto start = clock->now();
  handler->broadcastStarted(std::nullopt);
  handler->processSampleBuffer(video(900), SampleBufferType::video);  // no uploader yet: dropped
  // Twenty failed attempts run from 0 to 4.75 s; the twenty-first, at 5 s, connects.
  for (int tick = 0; tick < 20; ++tick) {
    clock->set(dispatch::addingSeconds(start, tick * 0.25));
    timer()->fire();
  }
  auto c = std::make_shared<FakeConnection>();
  listener = [c] { return c; };
  clock->set(dispatch::addingSeconds(start, 5.0));
  timer()->fire();
  // Connecting cancels the retry timer and makes exactly one uploader.
  EXPECT_EQ(timer()->cancelCount(), 1);
  EXPECT_FALSE(timer()->fire());
  EXPECT_EQ(attemptCount(), 21u);
  EXPECT_EQ(c->uploadersMade.load(), 1);
  EXPECT_EQ(c->opens.load(), 1);
  EXPECT_EQ(c->closes.load(), 0);

  // The first frame after connecting faces no spacing test, even right after a dropped one.
  handler->processSampleBuffer(video(910), SampleBufferType::video);
  // 960 is exactly 50 ms after 910 and is still sent, since a gap of 50 ms is enough.
  handler->processSampleBuffer(video(960), SampleBufferType::video);
  EXPECT_EQ(millis(c->sender->seen()), (std::vector<std::int64_t>{910, 960}));
  EXPECT_TRUE(errorsSeen().empty());
}

TEST_F(SampleHandlerTest, BroadcastFinishedWhileConnecting) {
  handler->broadcastStarted(std::nullopt);
  timer()->fire();
  // Finishing mid-retry posts stopped and cancels the timer. Advancing the clock a minute shows
  // that no late appNotReady follows.
  handler->broadcastFinished();
  EXPECT_EQ(postsSeen(), (std::vector<Event>{Event::started, Event::stopped}));
  EXPECT_GE(timer()->cancelCount(), 1);
  EXPECT_FALSE(timer()->fire());  // no further attempt
  EXPECT_EQ(attemptCount(), 1u);
  clock->advance(60);
  EXPECT_TRUE(errorsSeen().empty());  // and no appNotReady
}

TEST_F(SampleHandlerTest, BroadcastFinishedWhileStreaming) {
  auto c = stream();
  handler->processSampleBuffer(video(1000), SampleBufferType::video);
  handler->broadcastFinished();
  EXPECT_EQ(postsSeen(), (std::vector<Event>{Event::started, Event::stopped}));
  EXPECT_EQ(c->closes.load(), 1);
  EXPECT_TRUE(errorsSeen().empty());
  handler->processSampleBuffer(video(2000), SampleBufferType::video);  // torn down: dropped
  EXPECT_EQ(c->sender->seen().size(), 1u);
  handler->broadcastFinished();  // again: posts, finds nothing to close
  EXPECT_EQ(postsSeen().size(), 3u);
  EXPECT_EQ(c->closes.load(), 1);
}

TEST_F(SampleHandlerTest, TheAppClosingEndsWithStoppedOnceAndPostsNothing) {
  auto c = stream();
  // The app closing ends with code 1 and closes the connection, but posts nothing; only
  // broadcastFinished posts stopped.
  c->peerCloses();
  ASSERT_EQ(errorsSeen().size(), 1u);
  expectError(errorsSeen()[0], 1, "Bodycam stopped.");
  EXPECT_EQ(c->closes.load(), 1);
  EXPECT_EQ(postsSeen(), (std::vector<Event>{Event::started}));
  c->peerCloses();  // a second end: ignored
  clock->advance(60);
  EXPECT_EQ(errorsSeen().size(), 1u);
  handler->broadcastFinished();  // after the end: posts stopped, nothing to release
  EXPECT_EQ(postsSeen(), (std::vector<Event>{Event::started, Event::stopped}));
  EXPECT_EQ(errorsSeen().size(), 1u);
}

TEST_F(SampleHandlerTest, FramesAreSpacedByFiftyMillisecondsOfPresentationTime) {
  auto c = stream();
  // Spacing is measured from the last accepted frame: 1049 (49 ms after 1000) is dropped, 1050 is
  // sent, 1099 is dropped and 1100 is sent.
  for (std::int64_t ms : {1000, 1049, 1050, 1099, 1100}) handler->processSampleBuffer(video(ms), SampleBufferType::video);
  EXPECT_EQ(millis(c->sender->seen()), (std::vector<std::int64_t>{1000, 1050, 1100}));
  // Another time scale: exactly 0.05 s passes there too.
  handler->processSampleBuffer(SampleBuffer::video(nullptr, CMTime::make(690, 600)), SampleBufferType::video);
  // 690/600 s is 1150 ms, 50 ms after 1100, and 720/600 s is 1200 ms, 50 ms after that, so both
  // are sent.
  handler->processSampleBuffer(SampleBuffer::video(nullptr, CMTime::make(720, 600)), SampleBufferType::video);
  EXPECT_EQ(c->sender->seen().size(), 5u);
}

TEST_F(SampleHandlerTest, ARefusedFrameKeepsTheLastAcceptedOne) {
  auto c = stream();
  // Answers are used one per offer, so 1000 is accepted and 1050 is refused.
  c->sender->answers = {true, false};
  handler->processSampleBuffer(video(1000), SampleBufferType::video);  // accepted
  handler->processSampleBuffer(video(1050), SampleBufferType::video);  // refused
  handler->processSampleBuffer(video(1060), SampleBufferType::video);  // 60 ms after 1000: offered
  handler->processSampleBuffer(video(1090), SampleBufferType::video);  // 30 ms after 1060: dropped
  EXPECT_EQ(millis(c->sender->seen()), (std::vector<std::int64_t>{1000, 1050, 1060}));
}

TEST_F(SampleHandlerTest, TimeStampsGoingBackwardsAreDropped) {
  auto c = stream();
  // 1900, 1000 and 1990 all fall before 2000 and are dropped, as is 2049 at 49 ms; 2050 passes.
  for (std::int64_t ms : {2000, 1900, 1000, 1990, 2049, 2050}) handler->processSampleBuffer(video(ms), SampleBufferType::video);
  EXPECT_EQ(millis(c->sender->seen()), (std::vector<std::int64_t>{2000, 2050}));
}

TEST_F(SampleHandlerTest, AnInvalidTimeStampIsOfferedAndClearsTheSpacing) {
  auto c = stream();
  handler->processSampleBuffer(video(1000), SampleBufferType::video);
  // An invalid time is offered as it is and clears the last accepted time. 1001 then faces no test
  // and becomes the reference, so 1002, only 1 ms later, is dropped.
  handler->processSampleBuffer(SampleBuffer::video(nullptr, coremedia::kCMTimeInvalid), SampleBufferType::video);
  handler->processSampleBuffer(video(1001), SampleBufferType::video);  // no spacing test now
  handler->processSampleBuffer(video(1002), SampleBufferType::video);
  EXPECT_EQ(millis(c->sender->seen()), (std::vector<std::int64_t>{1000, -1, 1001}));
}

TEST_F(SampleHandlerTest, AudioBuffersAreIgnored) {
  auto c = stream();
  handler->processSampleBuffer(video(1000), SampleBufferType::video);
  // Audio buffers of either kind are never offered and never become the reference time.
  handler->processSampleBuffer(SampleBuffer(SampleBufferType::audioApp, CMTime::make(2000, 1000)), SampleBufferType::audioApp);
  handler->processSampleBuffer(SampleBuffer(SampleBufferType::audioMic, CMTime::make(3000, 1000)), SampleBufferType::audioMic);
  handler->processSampleBuffer(video(1040), SampleBufferType::video);  // still measured against 1000
  handler->processSampleBuffer(video(1050), SampleBufferType::video);
  EXPECT_EQ(millis(c->sender->seen()), (std::vector<std::int64_t>{1000, 1050}));
}

TEST_F(SampleHandlerTest, AConnectionCompletedAfterTeardownIsClosedNotKept) {
  // The broadcast finishes while an attempt is under way; that attempt then connects.
  auto c = std::make_shared<FakeConnection>();
  // The listener finishes the broadcast from inside the attempt, before that attempt returns its
  // connection.
  listener = [this, c] {
    handler->broadcastFinished();
    return c;
  };
  handler->broadcastStarted(std::nullopt);
  timer()->fire();
  // A connection that arrives after teardown is closed without being opened, and later frames
  // reach no sender.
  EXPECT_EQ(c->opens.load(), 0);
  EXPECT_EQ(c->closes.load(), 1);
  handler->processSampleBuffer(video(1000), SampleBufferType::video);
  EXPECT_TRUE(c->sender->seen().empty());
  EXPECT_TRUE(errorsSeen().empty());
}

TEST_F(SampleHandlerTest, ATickAfterTheHandlerIsGoneDoesNothing) {
  handler->broadcastStarted(std::nullopt);
  auto t = timer();
  // Only the handler is released while its timer lives on. The tick still fires but makes no
  // attempt.
  handler.reset();
  EXPECT_TRUE(t->fire());
  EXPECT_EQ(attemptCount(), 0u);
}

// The real queue and timer: attempts on "kestrel.broadcast.connect", the end on another thread.
class SampleHandlerThreadsTest : public SampleHandlerTest {
 protected:
  void SetUp() override {
    auto env = environment();
    // Real timers run attempts on the handler's own queue, so these tests poll instead of firing
    // by hand.
    env.timers = dispatch::SystemTimerFactory::shared();
    make(std::move(env));
  }
};

TEST_F(SampleHandlerThreadsTest, ConnectsOnItsQueueStreamsAndEndsFromTheSocketThread) {
  auto c = std::make_shared<FakeConnection>();
  std::atomic<int> calls{0};
  std::atomic<bool> onQueue{true};
  listener = [&]() -> std::shared_ptr<FrameConnection> {
    // Notes any attempt that runs off the queue labelled "kestrel.broadcast.connect".
    if (foundation::currentThreadLabel() != "kestrel.broadcast.connect") onQueue = false;
    // The first two attempts answer nothing; the third connects.
    return ++calls >= 3 ? c : nullptr;
  };
  handler->broadcastStarted(std::nullopt);
  // Polls for up to about 5 s for the open.
  for (int i = 0; i < 1000 && c->opens == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(c->opens.load(), 1);
  EXPECT_TRUE(onQueue.load());
  EXPECT_EQ(calls.load(), 3);

  std::atomic<bool> stop{false};
  // One thread sends frames 17 ms apart in presentation time while another closes the connection
  // after about 20 ms, so the close lands mid-stream.
  std::thread service([&] {
    for (std::int64_t ms = 0; !stop; ms += 17) {
      handler->processSampleBuffer(video(ms), SampleBufferType::video);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread socket([&] {
    std::this_thread::sleep_for(20ms);
    c->peerCloses();
  });
  socket.join();
  stop = true;
  service.join();
  ASSERT_EQ(errorsSeen().size(), 1u);
  EXPECT_EQ(errorsSeen()[0].code, 1);
  EXPECT_EQ(c->closes.load(), 1);
  // Waits past one 250 ms retry period to show that no attempt follows a connection.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 3);  // no attempt after connecting
}

TEST_F(SampleHandlerThreadsTest, FinishingRacesARunningAttempt) {
  // Each round makes a fresh handler whose single attempt blocks inside the listener until it is
  // released.
  for (int round = 0; round < 20; ++round) {
    auto c = std::make_shared<FakeConnection>();
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    listener = [&]() -> std::shared_ptr<FrameConnection> {
      std::unique_lock lock(m);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return c;
    };
    auto env = environment();
    env.timers = dispatch::SystemTimerFactory::shared();
    make(std::move(env));
    handler->broadcastStarted(std::nullopt);
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return inside; });
    }
    // Even rounds: the teardown returns before the attempt completes. Odd rounds: they race.
    const bool ordered = round % 2 == 0;
    std::thread finisher([&] { handler->broadcastFinished(); });
    if (ordered) finisher.join();
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    if (!ordered) finisher.join();
    // Waits up to about 2 s for the close, since in racing rounds it may come from the queue after
    // finish returns.
    for (int i = 0; i < 1000 && c->closes == 0; ++i) std::this_thread::sleep_for(2ms);
    handler.reset();  // joins the queue once the attempt is over
    // Whichever came first, the connection ends closed exactly once and is not kept.
    EXPECT_EQ(c->closes.load(), 1);
    if (ordered) {
      // Only when finishing has completed first is the connection known never to be opened. In the
      // racing rounds just the single close is checked.
      EXPECT_EQ(c->opens.load(), 0);
    }
    EXPECT_TRUE(errorsSeen().empty());
  }
}

}  // namespace
}  // namespace kestrel
