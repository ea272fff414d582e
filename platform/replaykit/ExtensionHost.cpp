/*
 * Runs the extension process: it reads the options, makes the principal handler from the main
 * bundle, starts a service thread that drives the handler with synthetic frames, and waits on the
 * main thread for a stop. The Ending record, guarded by its mutex, is the only state the three
 * parties share. The finish handler writes an error, the main thread writes userStopped, and the
 * service thread waits on the condition variable for either. The main thread joins the service
 * thread before choosing the exit status, and every exit from the running broadcast goes through
 * _Exit after flushing stdio.
 */
#include "platform/replaykit/ExtensionHost.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/replaykit/BroadcastSampleHandler.h"

namespace kestrel::replaykit {
namespace {

using Steady = std::chrono::steady_clock;

// Exit statuses for bad options and for a principal class that cannot be made.
constexpr int usageStatus = 64;
constexpr int softwareStatus = 70;

constexpr const char* usage =
    "usage: KestrelBroadcast [--width W] [--height H] [--format nv12|bgra] [--fps N] [--seconds N]";

// Every option, each followed by its value.
constexpr std::array<std::string_view, 5> kOptions{"--width", "--height", "--format", "--fps",
                                                   "--seconds"};

// True only when the whole text parses: "12" gives 12, while "12px" or a number out of T's range
// is rejected, because from_chars stops short or reports an error.
template <class T>
bool parseNumber(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// How the broadcast ended, as the service sees it.
struct Ending {
  // Guards both fields; ended() reads them, so callers hold this mutex around it. The first end
  // recorded stays, because each writer checks ended() before setting its own field.
  std::mutex mutex;
  std::condition_variable changed;
  bool userStopped = false;
  std::optional<foundation::Error> error;

  bool ended() const { return userStopped || error.has_value(); }
};

// Writes the reason and exits at once; the flush comes first because _Exit runs no atexit handlers
// and need not flush stdio buffers.
void fail(const std::string& line, int status) {
  std::fprintf(stderr, "KestrelBroadcast: %s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

// Looks up the class name under NSExtension in the main bundle's info dictionary, then checks that
// the runtime knows that class and that it derives from BroadcastSampleHandler before
// instantiating it. Each failure ends the process with softwareStatus.
std::shared_ptr<BroadcastSampleHandler> makePrincipal() {
  auto bundle = foundation::Bundle::main();
  const foundation::Value* extension = bundle->objectForInfoDictionaryKey("NSExtension");
  const foundation::Value* name = extension ? extension->find("NSExtensionPrincipalClass") : nullptr;
  if (!name || !name->isText()) {
    // An Info.plist that is missing or cannot be read says why, after its path.
    const auto& infoError = bundle->infoError();
    fail("no NSExtensionPrincipalClass in " +
             (infoError ? infoError->describe() : (bundle->bundlePath() / "Info.plist").string()),
         softwareStatus);
  }
  const foundation::Class* cls = foundation::Runtime::classNamed(*name->asText());
  if (!cls || !cls->isSubclassOf(BroadcastSampleHandler::runtimeClass()))
    fail("no broadcast sample handler class named " + *name->asText(), softwareStatus);
  auto handler = std::dynamic_pointer_cast<BroadcastSampleHandler>(cls->instantiate());
  if (!handler) fail("cannot make an instance of " + *name->asText(), softwareStatus);
  return handler;
}

// The service thread: starts the broadcast, feeds frames in real time, and calls
// broadcastFinished when the user stops it.
void serve(BroadcastSampleHandler& handler, const ScreenFormat& format, Ending& ending) {
  foundation::setCurrentThreadLabel("kestrel.broadcast.service");
  handler.broadcastStarted(std::nullopt);
  SyntheticScreen screen(format);
  const auto start = Steady::now();
  // At 60 fps frameTime is 1/60 s, so frame 3 is due 50 ms after start. Due times come from start
  // and the index, not from the previous frame, so waiting never accumulates drift.
  const auto frameTime = std::chrono::duration<double>(1.0 / format.framesPerSecond);
  std::int64_t index = 0;
  for (;;) {
    const auto due = start + std::chrono::duration_cast<Steady::duration>(frameTime * index);
    {
      std::unique_lock lock(ending.mutex);
      // Sleeps until the frame is due but wakes early when the main thread or the finish handler
      // records an end. A user stop falls through to broadcastFinished; an error returns without
      // it.
      ending.changed.wait_until(lock, due, [&] { return ending.ended(); });
      if (ending.userStopped) break;
      if (ending.error) return;
    }
    // Frames whose time has passed are skipped, as a real screen would not wait.
    const auto behind = static_cast<std::int64_t>((Steady::now() - start) / frameTime);
    if (behind > index) index = behind;
    handler.processSampleBuffer(screen.frame(index), SampleBufferType::video);
    ++index;
  }
  handler.broadcastFinished();
}

}  // namespace

// Flags may repeat, with the last value winning. Each value is parsed into options as it is met
// and range-checked: width and height 1 to 16384, fps 1 to 1000, seconds at least 0 and below 1e9.
std::optional<ExtensionOptions> parseExtensionOptions(const std::vector<std::string>& args,
                                                      std::string& error) {
  ExtensionOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // An unknown flag is named as such, whether or not a value follows it.
    if (std::ranges::find(kOptions, flag) == kOptions.end()) {
      error = "unknown option " + flag;
      return std::nullopt;
    }
    // The flag is known by now, so a trailing "--fps" reports a missing value while a trailing
    // "--foo" reports an unknown option.
    if (i + 1 >= args.size()) {
      error = "missing value for " + flag;
      return std::nullopt;
    }
    // The next argument is taken as the value whatever it looks like: "--width --height" fails as
    // the bad value "--height" for --width.
    const std::string& value = args[++i];
    bool ok = true;
    if (flag == "--width") {
      ok = parseNumber(value, options.screen.width) && options.screen.width > 0 &&
           options.screen.width <= 16384;
    } else if (flag == "--height") {
      ok = parseNumber(value, options.screen.height) && options.screen.height > 0 &&
           options.screen.height <= 16384;
    } else if (flag == "--fps") {
      ok = parseNumber(value, options.screen.framesPerSecond) &&
           options.screen.framesPerSecond >= 1 && options.screen.framesPerSecond <= 1000;
    } else if (flag == "--format") {
      if (value == "nv12") {
        options.screen.pixelFormat = coremedia::PixelFormat::nv12;
      } else if (value == "bgra") {
        options.screen.pixelFormat = coremedia::PixelFormat::bgra;
      } else {
        ok = false;
      }
    } else if (flag == "--seconds") {
      double s = 0;
      ok = parseNumber(value, s) && s >= 0 && s < 1e9;
      if (ok) options.seconds = s;
    }
    if (!ok) {
      error = "bad value for " + flag + ": " + value;
      return std::nullopt;
    }
  }
  return options;
}

// pthread_sigmask changes only the calling thread's mask; threads made later start with it.
void blockStopSignals() {
  const sigset_t signals = broadcastStopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int runBroadcastUploadExtension(int argc, char** argv) {
  // The user's stop arrives as a signal; every thread made from here on inherits the block, and
  // the main thread takes the signals synchronously (one sent before this is pending by now).
  blockStopSignals();
  const sigset_t stopSignals = broadcastStopSignals();

  // Drops the program name when there is one; argc 0 leaves no arguments.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Any argument that is exactly --help or -h wins before parsing, even one in a value position
  // such as "--format -h".
  if (std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    std::printf("%s\n", usage);
    return 0;
  }
  std::string error;
  auto options = parseExtensionOptions(args, error);
  if (!options) {
    std::fprintf(stderr, "KestrelBroadcast: %s\n%s\n", error.c_str(), usage);
    return usageStatus;
  }

  auto handler = makePrincipal();
  Ending ending;
  // Runs on whatever thread finishBroadcastWithError is called from. It only records the error and
  // wakes the service thread, which then returns without broadcastFinished; the main loop sees
  // ended() on its next slice.
  handler->setFinishHandler([&ending](const foundation::Error& e) {
    std::lock_guard lock(ending.mutex);
    if (ending.ended()) return;  // only the first end counts
    ending.error = e;
    ending.changed.notify_all();
  });

  std::thread service([&] { serve(*handler, options->screen, ending); });

  // Set whenever --seconds was given, even 0: the optional's presence is tested, not the number,
  // so --seconds 0 stops after the first slice.
  const auto deadline =
      options->seconds ? std::optional(Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                            std::chrono::duration<double>(*options->seconds)))
                       : std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(ending.mutex);
      if (ending.ended()) break;
    }
    // Waits up to 20 ms for a pending SIGINT or SIGTERM. A timeout returns -1, so the loop
    // rechecks the deadline and any end recorded by the finish handler at least that often.
    const timespec slice{0, 20'000'000};
    const int sig = sigtimedwait(&stopSignals, nullptr, &slice);
    const bool timeUp = deadline && Steady::now() >= *deadline;
    if (sig == SIGINT || sig == SIGTERM || timeUp) {
      std::lock_guard lock(ending.mutex);
      if (!ending.ended()) ending.userStopped = true;
      ending.changed.notify_all();
    }
  }
  // Joining first means broadcastFinished has run, or the service thread has returned, before the
  // status is read.
  service.join();

  int status = 0;
  {
    std::lock_guard lock(ending.mutex);
    // An error sets the status, from its code, only when it ended the broadcast rather than a user
    // stop.
    if (!ending.userStopped && ending.error) {
      std::fprintf(stderr, "%s\n", ending.error->localizedDescription().c_str());
      status = static_cast<int>(ending.error->code);
    }
  }
  // _Exit skips static destructors and does not wait for the extension's other threads; stdio is
  // flushed here so nothing written is lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kestrel::replaykit
