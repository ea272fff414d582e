// kestrel-sim demo [--out DIR]: the whole flow on a fresh simulated device. It launches
// Kestrel.app/Kestrel as a child process with a new device root; the app's JavaScript bundle
// turns the radio effect on and plays the bundled voice into DIR/radio.wav, opens the broadcast
// picker (the extension process starts), takes frames through a screen-capture track for a few
// seconds, stops the broadcast as a user would and ends. The app leaves its record in
// DIR/app-report.plist and the last frame in DIR/last-frame.jpg; this command checks the flow,
// prints a summary, and writes DIR/summary.json. The app's own output goes to DIR/app.log.
//
// The app is <build>/Kestrel.app beside this program's folder, or $KESTREL_APP_BUNDLE.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "platform/rtc/WavFile.h"
#include "platform/rtc/WholeFile.h"
#include "tools/kestrel-sim/DemoProcess.h"
#include "tools/kestrel-sim/Subcommands.h"

extern char** environ;

namespace kestrel::sim {

const Subcommand kDemo{"demo", "demo [--out DIR]",
                       "run the app's whole flow on a fresh device; results in DIR (kestrel-demo)",
                       &runDemo};

namespace {

namespace fs = std::filesystem;
using foundation::Value;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kExpectedEvents{"onBroadcastStarted", "onBroadcastStopped"};

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jsonNumber(double v, int decimals) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

fs::path programFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  fs::path here = fs::current_path(ec);
  return ec ? fs::path(".") : here;
}

fs::path appBundle() {
  if (const char* configured = std::getenv("KESTREL_APP_BUNDLE"); configured && *configured)
    return configured;
  return programFolder().parent_path() / "Kestrel.app";
}

// The environment for the app: ours, with the device root and output folder set, and without the
// variables that would make it run another bundle.
std::vector<std::string> appEnvironment(const fs::path& deviceRoot, const fs::path& out) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("KESTREL_DEVICE_ROOT=") || v.starts_with("KESTREL_DEMO_OUT=") ||
        v.starts_with("KESTREL_MAIN_BUNDLE=") || v.starts_with("KESTREL_UPDATE_BUNDLE="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("KESTREL_DEVICE_ROOT=" + deviceRoot.string());
  env.push_back("KESTREL_DEMO_OUT=" + out.string());
  return env;
}

std::optional<std::int64_t> integerAt(const Value& report, const char* dict, const char* key) {
  const Value* d = report.find(dict);
  const Value* v = d ? d->find(key) : nullptr;
  return v ? v->asInteger() : std::nullopt;
}

bool isJpeg(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[3] = {};
  in.read(reinterpret_cast<char*>(head), 3);
  return in && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// Why `out` cannot take the demo's results, empty when it can: it is made if missing, and must
// be a folder this process may enter and write (judged with its effective ids, as the writes
// will be).
std::string outputFolderProblem(const fs::path& out) {
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::strerror(errno);
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) return ec.message();
    if (::stat(out.c_str(), &st) != 0) return std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::faccessat(AT_FDCWD, out.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return {};
}

// Whether `file` is a WAV file whose header reads whole.
bool isWav(const fs::path& file) {
  std::string error;
  return rtc::WavReader::open(file.string(), error) != nullptr;
}

// Ends the demo by the stop `signal`: what it started is gone already; the device goes too.
[[noreturn]] void endStopped(int signal, const fs::path& deviceRoot, const char* when) {
  std::error_code ec;
  if (!deviceRoot.empty()) fs::remove_all(deviceRoot, ec);
  std::fprintf(stderr, "kestrel-sim demo: stopped by %s %s\n", signalName(signal).c_str(), when);
  DemoStops::endBy(signal);
}

}  // namespace

int runDemo(std::span<const std::string> args) {
  // From here on a stop waits until it is asked for, so that it ends what was started.
  DemoStops stops;
  fs::path out = "kestrel-demo";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return usageHelp(kDemo);
    if (args[i] == "--out" && i + 1 < args.size() && !args[i + 1].empty()) {
      out = args[++i];
      continue;
    }
    if (args[i] != "--out" && args[i].starts_with("-"))
      std::fprintf(stderr, "kestrel-sim demo: unknown option \"%s\"\n", args[i].c_str());
    return usageError(kDemo);
  }
  if (const std::string problem = outputFolderProblem(out); !problem.empty()) {
    std::fprintf(stderr, "kestrel-sim demo: cannot use \"%s\" as the output folder: %s\n",
                 out.c_str(), problem.c_str());
    return 1;
  }
  std::error_code ec;
  if (fs::path whole = fs::absolute(out, ec); !ec) out = whole;
  const fs::path app = appBundle();
  const fs::path executable = app / "Kestrel";
  if (access(executable.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "kestrel-sim demo: no app at %s (build the Kestrel target)\n",
                 executable.c_str());
    return 1;
  }
  // Nothing of an earlier run may pass for this one's.
  for (const char* name :
       {"radio.wav", "last-frame.jpg", "summary.json", "app-report.plist", "app.log"}) {
    if (!fs::remove(out / name, ec) && ec) {
      std::fprintf(stderr, "kestrel-sim demo: cannot remove the earlier \"%s\": %s\n",
                   (out / name).c_str(), ec.message().c_str());
      return 1;
    }
  }

  // A fresh device, under /tmp so the frame socket's path stays short.
  std::string pattern = "/tmp/kestrel-demo-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "kestrel-sim demo: cannot make a device root in /tmp: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const fs::path deviceRoot = pattern;
  if (const int stop = stops.taken()) endStopped(stop, deviceRoot, "before the app was launched");

  std::printf("kestrel-sim demo: launching %s on a fresh device (%s)\n", executable.c_str(),
              deviceRoot.c_str());
  std::fflush(stdout);
  const auto began = Clock::now();
  AppRun run = runApp({executable, appEnvironment(deviceRoot, out), out / "app.log"}, stops);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  fs::remove_all(deviceRoot, ec);
  if (run.stoppedBy) endStopped(run.stoppedBy, {}, "(the app and its extension were ended)");

  // What the app recorded, and whether the flow went through.
  std::optional<Value> report = foundation::readPropertyList(out / "app-report.plist");
  std::string reason;
  auto because = [&](std::string r) {
    if (reason.empty()) reason = std::move(r);
  };
  if (!run.error.empty()) because(run.error);
  if (run.timedOut) because("the app did not finish within 50 seconds");
  if (run.endSignal) because("the app was ended by " + signalName(run.endSignal));
  if (run.exitStatus && *run.exitStatus != 0)
    because("the app ended with status " + std::to_string(*run.exitStatus) +
            (run.tail.empty() ? "" : ": " + run.tail.back()));
  if (!report) because("the app left no report (app-report.plist)");

  Value empty;
  const Value& r = report ? *report : empty;
  const Value* supported = r.find("isSupported");
  const bool isSupported = supported && supported->asBoolean().value_or(false);
  std::vector<std::string> events;
  if (const Value* e = r.find("events"); e && e->asArray())
    for (const auto& name : *e->asArray())
      if (name.asText()) events.push_back(*name.asText());
  const std::int64_t frames = integerAt(r, "screen", "framesReceived").value_or(0);
  const Value* fpsValue = r.find("screen") ? r.find("screen")->find("framesPerSecond") : nullptr;
  const double fps = fpsValue ? fpsValue->asReal().value_or(0) : 0;
  const std::int64_t width = integerAt(r, "screen", "width").value_or(0);
  const std::int64_t height = integerAt(r, "screen", "height").value_or(0);
  const std::int64_t blocks = integerAt(r, "radio", "blocks").value_or(0);
  const std::int64_t filtered = integerAt(r, "radio", "blocksFiltered").value_or(0);
  const std::int64_t rate = integerAt(r, "radio", "sampleRate").value_or(0);
  const std::int64_t channels = integerAt(r, "radio", "channels").value_or(0);
  const bool haveFrame = isJpeg(out / "last-frame.jpg");

  if (report) {
    if (!isSupported) because("ScreenBroadcast.isSupported was false");
    if (events != kExpectedEvents)
      because("the module's events were not onBroadcastStarted, onBroadcastStopped");
    if (frames <= 0) because("no screen frame reached the capturer");
    if (filtered <= 0) because("the radio effect filtered no block");
    if (!haveFrame) because("no last frame (last-frame.jpg)");
    if (!isWav(out / "radio.wav")) because("no radio effect output (radio.wav)");
  }
  const bool ok = reason.empty();

  std::ostringstream json;
  json << "{\n  \"ok\": " << (ok ? "true" : "false") << ",\n"
       << "  \"reason\": " << (ok ? "null" : jsonString(reason)) << ",\n"
       << "  \"appExitStatus\": "
       << (run.exitStatus    ? std::to_string(*run.exitStatus)
           : run.endSignal ? std::to_string(128 + run.endSignal)
                           : "null")
       << ",\n"
       << "  \"durationSeconds\": " << jsonNumber(seconds, 2) << ",\n"
       << "  \"isSupported\": " << (isSupported ? "true" : "false") << ",\n"
       << "  \"events\": [";
  for (std::size_t i = 0; i < events.size(); ++i) json << (i ? ", " : "") << jsonString(events[i]);
  json << "],\n"
       << "  \"framesReceived\": " << frames << ",\n"
       << "  \"framesPerSecond\": " << jsonNumber(fps, 2) << ",\n"
       << "  \"frameWidth\": " << width << ",\n"
       << "  \"frameHeight\": " << height << ",\n"
       << "  \"radio\": {\"blocks\": " << blocks << ", \"blocksFiltered\": " << filtered
       << ", \"sampleRate\": " << rate << ", \"channels\": " << channels
       << ", \"output\": " << jsonString((out / "radio.wav").string()) << "},\n"
       << "  \"lastFrame\": "
       << (haveFrame ? jsonString((out / "last-frame.jpg").string()) : "null") << ",\n"
       << "  \"appLog\": " << jsonString((out / "app.log").string()) << "\n}\n";
  if (const int stop = stops.taken()) endStopped(stop, {}, "before the summary was written");
  if (std::string error; !rtc::writeWholeFile((out / "summary.json").string(), json.str(), error)) {
    std::fprintf(stderr, "kestrel-sim demo: %s\n", error.c_str());
    return 1;
  }
  if (const int stop = stops.taken()) endStopped(stop, {}, "after the summary was written");

  // Without a report there is nothing measured to show: only the reason below.
  if (report) {
    std::printf("  ScreenBroadcast.isSupported: %s\n", isSupported ? "true" : "false");
    std::printf("  radio effect: %lld of %lld blocks filtered (%lld Hz, %lld ch) -> %s\n",
                static_cast<long long>(filtered), static_cast<long long>(blocks),
                static_cast<long long>(rate), static_cast<long long>(channels),
                (out / "radio.wav").c_str());
    std::string eventList;
    for (const auto& e : events) eventList += (eventList.empty() ? "" : ", ") + e;
    std::printf("  module events: %s\n", eventList.empty() ? "(none)" : eventList.c_str());
    std::printf("  screen frames: %lld received, %.1f per second, %lldx%lld; last -> %s\n",
                static_cast<long long>(frames), fps, static_cast<long long>(width),
                static_cast<long long>(height),
                haveFrame ? (out / "last-frame.jpg").c_str() : "(none)");
  }
  std::printf("  summary: %s\n", (out / "summary.json").c_str());
  if (ok) {
    std::printf("kestrel-sim demo: flow completed in %.1f s\n", seconds);
    return 0;
  }
  std::fprintf(stderr, "kestrel-sim demo: flow not completed: %s\n", reason.c_str());
  for (const auto& line : run.tail)
    std::fprintf(stderr, "  app: %s\n", line.c_str());
  return 1;
}

}  // namespace kestrel::sim
