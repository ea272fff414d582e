// Running the JavaScript side's script on the main queue against a fake environment with a real
// module registry: calls, constants, awaited results, events from other threads, tracks, links,
// time limits and failures.
#include "platform/host/ScriptRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/host/LinkingHandler.h"
#include "platform/host/Module.h"
#include "platform/uikit/Application.h"

namespace kestrel::host {
namespace {

using foundation::Value;
using namespace std::chrono_literals;

// A module whose events come from a thread of its own, as notifications do.
class EchoModule : public Module {
 public:
  using Module::Module;
  // The Echo module that every script in this file calls: "answer" is the constant 42, "add" sums
  // two doubles, "later" appends "!" to its text on the main queue, and "fire" sends the named
  // event. The lambdas hold `self` so that they can reach `sender_` and the counters below.
  ModuleDefinition definition() override {
    auto self = strongSelf<EchoModule>();
    ModuleDefinition d("Echo");
    d.constant("answer", [] { return Value(42); })
        .function("add", [](double a, double b) { return a + b; })
        .asyncFunction("later", dispatch::mainQueue(), [](std::string s) { return s + "!"; })
        .function("fire",
                  [self](std::string name) {
                    // The send is posted to `sender_`, so the event reaches the runner from a
                    // thread other than the main one. Its payload {"name": name} is what a script
                    // reads back as `$ping.name`.
                    self->sender_->async([self, name] { self->sendEvent(name, {{"name", name}}); });
                  })
        .events({"onPing", "onPong"})
        .onStartObserving([self] { ++self->starts; })
        .onStopObserving([self] { ++self->stops; })
        .onDestroy([self] { self->destroyed = true; });
    return d;
  }
  // One serial queue for all sends, so two `fire` calls go out in the order they were made; the
  // first test's event log depends on that order.
  std::shared_ptr<dispatch::SerialQueue> sender_ =
      dispatch::SerialQueue::create("kestrel.test.echo");
  // Atomic because the observing and destroy callbacks may run off the test's thread. The first
  // test expects one start and one stop even though it listens to, and unlistens from, two events.
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> destroyed{false};
};

// Frames arrive one per look, up to a limit, then the track ends (when asked to).
class FakeTrack : public CaptureTrack {
 public:
  // Mutable so that the const `framesReceived` can advance it; each call to that method is one
  // look.
  mutable std::atomic<std::uint64_t> frames{0};
  std::uint64_t limit = 1000;
  bool endsAtLimit = false;
  Value::Dictionary counters() const override {
    return {{"framesReceived", static_cast<std::int64_t>(frames.load())}, {"ended", isEnded()}};
  }
  // Each look adds one frame until `limit` is reached. With limit 3, successive calls return 1, 2,
  // 3, 3 and so on.
  std::uint64_t framesReceived() const override {
    if (frames < limit) ++frames;
    return frames;
  }
  // With the defaults (`endsAtLimit` false) the track never ends, however many looks are made.
  bool isEnded() const override { return endsAtLimit && frames >= limit; }
  // Empty until the first frame has been counted. After that it is four bytes, which the report
  // test checks as the saved file's size.
  std::vector<std::uint8_t> lastFrameJpeg() const override {
    if (frames == 0) return {};
    return {0xFF, 0xD8, 0xFF, 0xD9};
  }
};

struct FakeEnvironment : ScriptEnvironment {
  std::shared_ptr<EchoModule> echo;
  std::unique_ptr<ModuleRegistry> registry;
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();
  std::vector<std::string> lines, errors;
  std::vector<std::pair<std::string, std::string>> plays;
  bool broadcasting = true;
  std::optional<int> finished;

  // The registry knows a single module. Its factory keeps the instance in `echo` so tests can read
  // the counters; `echo` stays null until the registry creates it.
  FakeEnvironment() {
    ModuleList list{{"EchoModule", [this](std::shared_ptr<AppContext> c) {
                       echo = std::make_shared<EchoModule>(std::move(c));
                       return echo;
                     }}};
    registry = std::make_unique<ModuleRegistry>(list);
  }
  ModuleRegistry& modules() override { return *registry; }
  // Every `capture` gets this same track, so a test can shape it before the runner starts; `error`
  // is never set.
  std::shared_ptr<CaptureTrack> screenCaptureTrack(std::string&) override { return track; }
  std::optional<Value::Dictionary> playThroughRenderPath(const std::string& in,
                                                         const std::string& out,
                                                         std::string& error) override {
    // "missing.wav" is the only input that fails, and its message is what the failure table
    // expects after the file:line prefix.
    if (in == "missing.wav") {
      error = "cannot read \"missing.wav\"";
      return std::nullopt;
    }
    // Records the paths after the runner has expanded `${bundle}` and `${out}`.
    plays.emplace_back(in, out);
    return Value::Dictionary{{"blocksFiltered", 7}};
  }
  // Only the first call reports a running broadcast, so a second `stop-broadcast` in a script
  // fails.
  bool stopBroadcast() override {
    bool was = broadcasting;
    broadcasting = false;
    return was;
  }
  void writeLine(const std::string& l) override { lines.push_back(l); }
  void writeError(const std::string& l) override { errors.push_back(l); }
  // Tearing the registry down here is what lets the first test find the module's `onDestroy` has
  // run by the time the run ends.
  void finish(int status) override {
    finished = status;
    registry->teardown();
  }
};

// Parses a script, starts it and pumps the main queue until the environment is told to finish.
// `took` measures that wait.
struct ScriptRun {
  FakeEnvironment env;
  std::shared_ptr<ScriptRunner> runner;
  std::chrono::steady_clock::duration took{};

  explicit ScriptRun(const std::string& text, std::function<void()> afterStart = {}) {
    std::string error;
    auto script = parseScript(text, "main.jsbundle", error);
    EXPECT_TRUE(script.has_value()) << error;
    // On a parse failure `runner` stays null and the expectation above has already reported the
    // error.
    if (!script) return;
    // The options seed the variable `$bundle` as "/b": the first test prints "from /b" and the
    // play step expands to "/b/voice.wav".
    runner = ScriptRunner::create(std::move(*script), env, {{"bundle", "/b"}});
    auto begin = std::chrono::steady_clock::now();
    runner->start();
    // Queued after `start`, so it runs on the main queue while the script is running, for example
    // to hold the main thread or to open a link.
    if (afterStart) dispatch::mainQueue().async(afterStart);
    // `runUntil` runs main-queue work until the predicate holds, giving up after 30 seconds.
    EXPECT_TRUE(dispatch::mainQueue().runUntil([&] { return env.finished.has_value(); }, 30s));
    took = std::chrono::steady_clock::now() - begin;
    // Runs whatever the finish left queued, so nothing spills into the next test.
    dispatch::mainQueue().drain();
  }
};

// Traced: answer is 42, sum is 42 + 0.5 = 42.5, and later("hey") gives "hey!". The pong is fired
// first, yet the script waits for the ping first.
TEST(ScriptRunner, CallsModulesAwaitsResultsAndTakesEventsFromOtherThreads) {
  ScriptRun run(R"(
get answer = Echo.answer
call sum = Echo.add($answer, 0.5)
await loud = Echo.later("hey") within 5s
listen Echo.onPing
listen Echo.onPong
call Echo.fire("onPong")
call Echo.fire("onPing")
wait ping = Echo.onPing within 5s
wait Echo.onPong within 5s
unlisten Echo.onPing
unlisten Echo.onPong
print "sum" $sum "loud" $loud "ping" $ping.name "from" $bundle
exit 0
)");
  EXPECT_EQ(run.env.finished, 0);
  EXPECT_TRUE(run.env.errors.empty()) << run.env.errors.front();
  EXPECT_EQ(run.env.lines, std::vector<std::string>{"sum 42.5 loud hey! ping onPing from /b"});
  // Both events arrived in the order they were sent, whichever was waited for first.
  EXPECT_EQ(run.runner->eventLog(), (std::vector<std::string>{"onPong", "onPing"}));
  EXPECT_EQ(run.env.echo->starts, 1);
  EXPECT_EQ(run.env.echo->stops, 1);
  EXPECT_TRUE(run.env.echo->destroyed);
}

// An app that stands still (stopped by job control, here a main thread held up) does not use up
// the step it stood still in: the step takes the rest of its time once the app runs again.
TEST(ScriptRunner, AStepsTimeCountsOnlyWhileTheAppRuns) {
  // With the 2 s stall counted as at most one look, the 1 s sleep still has about 900 ms left, so
  // the run takes at least 2.9 s.
  constexpr auto stall = 2s;
  struct Case {
    std::string script;
    int status;
  };
  // Both cases last one second of running time: the sleep ends with status 0, while the wait gets
  // no event and fails with status 1.
  for (const Case& c : std::vector<Case>{
           {"sleep 1s", 0},
           {"listen Echo.onPing\nwait Echo.onPing within 1s", 1},
       }) {
    SCOPED_TRACE(c.script);
    // The stall blocks the main thread, which is the only thread the runner steps on.
    ScriptRun run(c.script, [&] { std::this_thread::sleep_for(stall); });
    EXPECT_EQ(run.env.finished, c.status);
    // All but the one look's worth that the stall counts for is still to come after it.
    EXPECT_GE(run.took, stall + 900ms);
  }
}

// Each failure ends with status 1 and exactly one error line. The check is a prefix match, so
// cases ending in ": " leave the module's own wording unchecked.
TEST(ScriptRunner, FailuresEndTheAppWithStatusOneAndFileLine) {
  struct Case {
    std::string script, error;
  };
  for (const Case& c : std::vector<Case>{
           {"call Echo.nothing()", "main.jsbundle:1: Echo.nothing: "},
           {"call Echo.add(\"a\", 1)", "main.jsbundle:1: Echo.add: "},
           {"await Echo.later(1)", "main.jsbundle:1: Echo.later: "},
           {"\nlisten Echo.onPing\nwait Echo.onPing within 100ms",
            "main.jsbundle:3: no Echo.onPing event within the time limit"},
           {"wait Echo.onPing", "main.jsbundle:1: not listening to Echo.onPing"},
           {"listen Echo.onNothing", "main.jsbundle:1: Echo.onNothing: "},
           {"expect 1 == 2", "main.jsbundle:1: expected 1 == 2"},
           {"expect \"yes\"", "main.jsbundle:1: expected true, got \"yes\""},
           {"print $nobody", "main.jsbundle:1: unknown variable $nobody"},
           {"print \"${nobody}\"", "main.jsbundle:1: unknown variable ${nobody}"},
           {"stop-broadcast\nstop-broadcast", "main.jsbundle:2: no screen broadcast is running"},
           {"frames t 3", "main.jsbundle:1: no track named t"},
           {"capture t\nsave-frame t \"/tmp/x.jpg\"", "main.jsbundle:2: track t has no frame yet"},
           {"play r = \"missing.wav\" \"out.wav\"", "main.jsbundle:1: cannot read \"missing.wav\""},
           {"report \"/nonexistent-dir/r.plist\"", "main.jsbundle:1: cannot write"},
       }) {
    SCOPED_TRACE(c.script);
    ScriptRun run(c.script);
    EXPECT_EQ(run.env.finished, 1);
    ASSERT_EQ(run.env.errors.size(), 1u);
    EXPECT_EQ(run.env.errors[0].rfind(c.error, 0), 0u) << run.env.errors[0];
  }
}

TEST(ScriptRunner, TracksCountFramesAndEnd) {
  // The default limit is 1000, so each look adds a frame and five looks reach the count.
  ScriptRun frames("capture t\nframes t 5 within 5s\nexpect $t.framesReceived == 5\n");
  EXPECT_EQ(frames.env.finished, 0);
  EXPECT_TRUE(frames.env.errors.empty());

  std::string error;
  auto script =
      parseScript("capture t\nended t within 5s\nexpect $t.ended\n", "main.jsbundle", error);
  // Built by hand so the track can be shaped before the runner first looks at it.
  FakeEnvironment env;
  env.track->limit = 2;
  env.track->endsAtLimit = true;
  // The frame count already equals the limit, so `ended` holds on the first look and `$t.ended` is
  // true.
  env.track->frames = 2;
  auto runner = ScriptRunner::create(std::move(*script), env);
  runner->start();
  ASSERT_TRUE(dispatch::mainQueue().runUntil([&] { return env.finished.has_value(); }, 30s));
  EXPECT_EQ(env.finished, 0);
}

// The track stops at 3 frames, so waiting for 10 must fail as soon as it ends, well before the 20
// s limit. The message names both counts.
TEST(ScriptRunner, ATrackThatEndsBeforeItsFramesFailsAtOnce) {
  std::string error;
  auto script = parseScript("capture t\nframes t 10 within 20s\n", "main.jsbundle", error);
  FakeEnvironment env;
  env.track->limit = 3;
  env.track->endsAtLimit = true;
  auto runner = ScriptRunner::create(std::move(*script), env);
  auto begin = std::chrono::steady_clock::now();
  runner->start();
  ASSERT_TRUE(dispatch::mainQueue().runUntil([&] { return env.finished.has_value(); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  EXPECT_EQ(env.finished, 1);
  ASSERT_EQ(env.errors.size(), 1u);
  EXPECT_EQ(env.errors[0], "main.jsbundle:2: track t ended after 3 frames, before 10");
}

TEST(ScriptRunner, WritesTheReportAndTheLastFrame) {
  // `mkdtemp` replaces the X's in place, hence the mutable buffer. The environment variable is how
  // the script learns the directory through `env:`.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-script-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  setenv("KESTREL_SCRIPT_TEST_OUT", dir.c_str(), 1);
  // `default out` leaves the value already taken from the environment, while `default missing`
  // sets the still-unset variable.
  ScriptRun run(R"(let out = env:KESTREL_SCRIPT_TEST_OUT
default out = "ignored"
default missing = "set"
get isSupported = Echo.answer
listen Echo.onPing
call Echo.fire("onPing")
wait Echo.onPing
capture track
frames track 2
save-frame track "${out}/last-frame.jpg"
play radio = "${bundle}/voice.wav" "${out}/radio.wav"
let nothing = null
report "${out}/report.plist"
)");
  EXPECT_EQ(run.env.finished, 0);
  ASSERT_EQ(run.env.plays.size(), 1u);
  EXPECT_EQ(run.env.plays[0].first, "/b/voice.wav");
  EXPECT_EQ(run.env.plays[0].second, (dir / "radio.wav").string());
  EXPECT_EQ(std::filesystem::file_size(dir / "last-frame.jpg"), 4u);
  auto report = foundation::readPropertyList(dir / "report.plist");
  ASSERT_TRUE(report.has_value());
  // The report holds the script's variables, the received events under "events", the play result
  // and the track's counters.
  EXPECT_EQ(*report->find("isSupported"), Value(42));
  EXPECT_EQ(*report->find("out"), Value(dir.string()));
  EXPECT_EQ(*report->find("missing"), Value("set"));
  EXPECT_EQ(report->find("nothing"), nullptr);  // null has no property-list form
  EXPECT_EQ(*report->find("events"), Value(Value::Array{Value("onPing")}));
  EXPECT_EQ(*report->find("radio")->find("blocksFiltered"), Value(7));
  // At least 2, because the script waited until two frames had been received.
  EXPECT_GE(*report->find("track")->find("framesReceived")->asInteger(), 2);
  unsetenv("KESTREL_SCRIPT_TEST_OUT");
  std::filesystem::remove_all(dir);
}

// The reset on both sides keeps link state from leaking between tests. The link is opened only
// after the script has started, and arrives while it waits.
TEST(ScriptRunner, LinksReachTheScriptAndSleepLetsTimePass) {
  LinkingHandler::reset();
  ScriptRun run(
      R"(listen Linking.url
wait link = Linking.url within 5s
sleep 200ms
print $link.url
)",
      [] { LinkingHandler::openURL(uikit::Application::shared(), "kestrel://room/9", {}); });
  EXPECT_EQ(run.env.finished, 0);
  EXPECT_EQ(run.env.lines, std::vector<std::string>{"kestrel://room/9"});
  // The 200 ms sleep alone guarantees this lower bound.
  EXPECT_GE(run.took, 200ms);
  LinkingHandler::reset();
}

// Running past the last step is the same as `exit 0`. `exit 7` stops the script before its print.
TEST(ScriptRunner, TheEndOfTheScriptIsExitZeroAndExitTakesItsStatus) {
  ScriptRun plain("print \"a\"");
  EXPECT_EQ(plain.env.finished, 0);
  ScriptRun status("exit 7\nprint \"never\"");
  EXPECT_EQ(status.env.finished, 7);
  EXPECT_TRUE(status.env.lines.empty());
}

}  // namespace
}  // namespace kestrel::host
