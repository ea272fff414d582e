/*
 * Starts the JavaScript host and provides the services its script calls back into. start() runs a
 * fixed pipeline: bundle URL from the factory, file path, file text, parsed script, module-name
 * check, module registry and script runner. On the first failure it writes to stderr, asks the
 * application to terminate and answers null. While the script runs, it uses the host for screen
 * capture, render-path playback, stopping a broadcast and output lines. finish() and the
 * destructor both tear down the modules and the capture, and finished_ makes finish() act only
 * once.
 */
#include "platform/host/JavaScriptHost.h"

#include <atomic>
#include <cstdio>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/host/Script.h"
#include "platform/replaykit/BroadcastService.h"
#include "platform/rtc/AudioProcessingManager.h"
#include "platform/rtc/RenderPlayer.h"
#include "platform/rtc/ScreenCapturer.h"
#include "platform/rtc/VideoTrack.h"
#include "platform/uikit/Application.h"

namespace kestrel::host {

using foundation::Value;

namespace {

// Joined to the app group's container directory to form the capture socket path.
constexpr const char* kSocketName = "rtc_SSFD";

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Every failed start ends through here with its status, before start() returns null.
void endApp(int status) { uikit::Application::shared().terminate(status); }

// The track with what the JavaScript side reads of it. The frame callback keeps its counters in
// a block of its own, so it never outlives what it writes to.
class RtcCaptureTrack final : public CaptureTrack {
 public:
  explicit RtcCaptureTrack(std::shared_ptr<rtc::VideoTrack> track)
      : track_(std::move(track)), stats_(std::make_shared<Stats>()) {
    // The callback captures its own copy of the stats pointer, so the Stats block lives as long as
    // the callback even after this track is gone.
    track_->setFrameCallback([stats = stats_](const rtc::VideoFrame& frame) {
      std::int64_t unset = 0;
      // Sets firstNs only while it is still 0, so it keeps the first frame's timestamp; a first
      // frame stamped 0 leaves it open for the next frame.
      stats->firstNs.compare_exchange_strong(unset, frame.timestampNs);
      stats->lastNs = frame.timestampNs;
      // A frame without a buffer still updates the timing but leaves the last known size.
      if (!frame.buffer) return;
      stats->width = static_cast<std::int64_t>(frame.buffer->width());
      stats->height = static_cast<std::int64_t>(frame.buffer->height());
    });
  }
  const std::shared_ptr<rtc::VideoTrack>& track() const { return track_; }

  Value::Dictionary counters() const override {
    const auto frames = track_->framesReceived();
    const double span = static_cast<double>(stats_->lastNs - stats_->firstNs) / 1e9;
    // Example: 31 frames with the first stamped 0 and the last 1e9 ns give span 1.0 s and
    // (31-1)/1.0 = 30 fps. With fewer than two frames or no elapsed time the rate is 0.
    const double fps = frames > 1 && span > 0 ? static_cast<double>(frames - 1) / span : 0.0;
    return {{"framesReceived", static_cast<std::int64_t>(frames)},
            {"framesDropped", static_cast<std::int64_t>(track_->framesDropped())},
            {"framesPerSecond", fps},
            {"width", stats_->width.load()},
            {"height", stats_->height.load()},
            {"ended", track_->isEnded()}};
  }
  std::uint64_t framesReceived() const override { return track_->framesReceived(); }
  bool isEnded() const override { return track_->isEnded(); }
  std::vector<std::uint8_t> lastFrameJpeg() const override { return track_->lastFrameJpeg(); }

 private:
  // Written by the frame callback and read by counters(), so each field is atomic.
  struct Stats {
    std::atomic<std::int64_t> firstNs{0};
    std::atomic<std::int64_t> lastNs{0};
    std::atomic<std::int64_t> width{0};
    std::atomic<std::int64_t> height{0};
  };
  std::shared_ptr<rtc::VideoTrack> track_;
  std::shared_ptr<Stats> stats_;
};

std::optional<std::string> readFile(const std::filesystem::path& path) {
  // The "e" mode flag is the glibc close-on-exec extension. The file is read in 8 KiB chunks until
  // fread answers 0.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::nullopt;
  std::string text;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // ferror separates a read failure from end of file. A failure answers null, while an empty file
  // answers an empty string.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<JavaScriptHost> JavaScriptHost::start(const HostFactory& factory,
                                                      const std::string& moduleName,
                                                      std::shared_ptr<uikit::Window> window) {
  // The constructor is private, so std::make_shared cannot reach it.
  auto host = std::shared_ptr<JavaScriptHost>(new JavaScriptHost);
  host->moduleName_ = moduleName;
  host->window_ = std::move(window);
  // The bridge must exist before bundleURL(), which is given it.
  host->bridge_ = std::make_shared<Bridge>();
  host->bundleURL_ = factory.bundleURL(*host->bridge_);
  if (!host->bundleURL_) {
    say("JavaScript host: no bundle to run (no launched update, no \"main.jsbundle\" resource); "
        "nothing started");
    endApp(1);
    return nullptr;
  }
  auto path = host->bundleURL_->path();
  // A URL with no file path is refused with the malformed-bundle status 65.
  if (!path) {
    say("JavaScript host: cannot load the bundle at " + host->bundleURL_->absoluteString() +
        ": only file URLs are supported");
    endApp(kMalformedBundleStatus);
    return nullptr;
  }
  auto text = readFile(*path);
  if (!text) {
    say(path->string() + ": cannot read the bundle");
    endApp(kMalformedBundleStatus);
    return nullptr;
  }
  std::string error;
  auto script = parseScript(*text, path->string(), error);
  if (!script) {
    say(error);
    endApp(kMalformedBundleStatus);
    return nullptr;
  }
  bool registered = false;
  // Any one name in the script's registered list that equals moduleName passes the check.
  for (const auto& name : script->registered) registered = registered || name == moduleName;
  if (!registered) {
    say(path->string() + ": the bundle registers no module named \"" + moduleName + "\"");
    endApp(1);
    return nullptr;
  }

  ModuleList modules;
  // With no factory delegate or no dependency provider, the registry is built from an empty module
  // list.
  if (auto provider = factory.delegate() ? factory.delegate()->dependencyProvider() : nullptr)
    modules = provider->moduleProviders();
  host->registry_ = std::make_unique<ModuleRegistry>(modules);

  // Example: for /app/bundle/main.jsbundle and module "main", the script sees bundle "/app/bundle"
  // and moduleName "main".
  Value::Dictionary variables{{"bundle", path->parent_path().string()}, {"moduleName", moduleName}};
  host->runner_ = ScriptRunner::create(std::move(*script), *host, std::move(variables));
  host->runner_->start();
  return host;
}

// Capture stops and the runner is released before the registry's destroy hooks run.
JavaScriptHost::~JavaScriptHost() {
  stopCapture();
  runner_.reset();
  if (registry_) registry_->teardown();
}

void JavaScriptHost::stopCapture() {
  if (!capturer_) return;
  capturer_->stop();
  capturer_.reset();
}

std::shared_ptr<CaptureTrack> JavaScriptHost::screenCaptureTrack(std::string& error) {
  auto main = foundation::Bundle::main();
  const Value* group = main->objectForInfoDictionaryKey("RTCAppGroupIdentifier");
  if (!group || !group->asText()) {
    error = "the app has no \"RTCAppGroupIdentifier\"";
    return nullptr;
  }
  auto container = foundation::containerForSecurityApplicationGroup(*group->asText());
  if (!container) {
    error = "no container for the app group \"" + *group->asText() + "\"";
    return nullptr;
  }
  // The old capturer is stopped before the new one listens, so even a failed listen below leaves
  // no capture running.
  stopCapture();  // one screen capture at a time: they share the socket
  // Gives each track its own name across hosts: screen-1, screen-2 and so on.
  static std::atomic<int> serial{0};
  auto track = std::make_shared<RtcCaptureTrack>(
      rtc::VideoTrack::create("screen-" + std::to_string(++serial)));
  const std::string socketPath = (*container / kSocketName).string();
  capturer_ = rtc::ScreenCapturer::listen(socketPath, track->track());
  if (!capturer_) {
    error = "cannot listen on " + socketPath;
    return nullptr;
  }
  return track;
}

std::optional<Value::Dictionary> JavaScriptHost::playThroughRenderPath(const std::string& in,
                                                                       const std::string& out,
                                                                       std::string& error) {
  rtc::ProcessingPath& path = rtc::AudioProcessingManager::shared()->renderPath();
  // The radio processor (or any other) filters a block when it is listed on the path.
  const bool filtered = path.processorCount() > 0;
  auto summary = rtc::RenderPlayer::play(path, in, out, error);
  if (!summary) return std::nullopt;
  // Rounds up: 1000 frames in blocks of 480 give (1000+479)/480 = 3 blocks, the last one partial.
  // A zero block size gives 0.
  const std::int64_t blocks =
      summary->blockFrames > 0 ? (summary->frames + summary->blockFrames - 1) / summary->blockFrames
                               : 0;
  return Value::Dictionary{{"blocks", blocks},
                           {"blocksFiltered", filtered ? blocks : std::int64_t{0}},
                           {"frames", summary->frames},
                           {"sampleRate", summary->format.sampleRate},
                           {"channels", summary->format.channels},
                           {"output", out}};
}

bool JavaScriptHost::stopBroadcast() {
  return replaykit::BroadcastService::shared().stopBroadcast();
}

void JavaScriptHost::writeLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void JavaScriptHost::writeError(const std::string& line) { say(line); }

void JavaScriptHost::finish(int status) {
  // A second call, after the app was already asked to end, does nothing.
  if (finished_) return;
  finished_ = true;
  if (registry_) registry_->teardown();
  stopCapture();
  auto& service = replaykit::BroadcastService::shared();
  if (service.isBroadcasting()) {
    service.stopBroadcast();
    // An extension that does not end when asked is not left running behind the app.
    if (!service.waitUntilFinished(std::chrono::seconds(5))) {
      service.killBroadcast();
      service.waitUntilFinished(std::chrono::seconds(2));
    }
  }
  endApp(status);
}

}  // namespace kestrel::host
