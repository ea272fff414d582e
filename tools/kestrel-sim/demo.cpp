// kestrel-sim demo [--out DIR]: the whole flow on a fresh simulated device. It launches
// Kestrel.app/Kestrel as a child process with a new device root; the app's JavaScript bundle
// turns the radio effect on and plays the bundled voice into DIR/radio.wav, opens the broadcast
// picker (the extension process starts), takes frames through a screen-capture track for a few
// seconds, stops the broadcast as a user would and ends. The app leaves its record in
// DIR/app-report.plist and the last frame in DIR/last-frame.jpg; this command checks the flow,
// prints a summary, and writes DIR/summary.json. The app's own output goes to DIR/app.log.
//
// The app is <build>/Kestrel.app beside this program's folder, or $KESTREL_APP_BUNDLE.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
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

constexpr auto kAppTimeLimit = std::chrono::seconds(50);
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
  return ec ? fs::current_path() : exe.parent_path();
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

struct AppRun {
  std::optional<int> status;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string error;  // the app could not be started
};

AppRun runApp(const fs::path& executable, const fs::path& deviceRoot, const fs::path& out,
              const fs::path& log) {
  AppRun run;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The app and the extension it starts get a process group of their own, so that nothing of the
  // run outlives it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The app gets standard input, output and error only, none of this program's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> env = appEnvironment(deviceRoot, out);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    run.error = "cannot start " + program + ": " + std::strerror(rc);
    return run;
  }

  auto deadline = Clock::now() + kAppTimeLimit;
  int status = 0;
  bool signalled = false;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      run.error = std::string("cannot wait for the app: ") + std::strerror(errno);
      kill(-pid, SIGKILL);
      return run;
    }
    if (Clock::now() >= deadline && !signalled) {
      run.timedOut = true;
      signalled = true;
      kill(-pid, SIGTERM);
      deadline = Clock::now() + std::chrono::seconds(3);
      continue;
    }
    if (Clock::now() >= deadline && signalled) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever the app left running in its group (an extension it did not stop) ends with it,
  // before the device it runs on is removed.
  if (kill(-pid, SIGTERM) == 0) {
    const auto limit = Clock::now() + std::chrono::seconds(3);
    while (kill(-pid, 0) == 0 && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid, SIGKILL);
  }
  if (WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    run.status = 128 + WTERMSIG(status);
  return run;
}

std::vector<std::string> lastLines(const fs::path& file, std::size_t count) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > count) lines.erase(lines.begin());
  }
  return lines;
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

}  // namespace

int runDemo(std::span<const std::string> args) {
  fs::path out = "kestrel-demo";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size() && !args[i + 1].empty()) {
      out = args[++i];
    } else {
      return usageError(kDemo);
    }
  }
  std::error_code ec;
  fs::create_directories(out, ec);
  out = fs::absolute(out, ec);
  if (ec || !fs::is_directory(out)) {
    std::fprintf(stderr, "kestrel-sim demo: cannot use %s as the output folder\n", out.c_str());
    return 1;
  }
  const fs::path app = appBundle();
  const fs::path executable = app / "Kestrel";
  if (access(executable.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "kestrel-sim demo: no app at %s (build the Kestrel target)\n",
                 executable.c_str());
    return 1;
  }
  // Nothing of an earlier run may pass for this one's.
  for (const char* name :
       {"radio.wav", "last-frame.jpg", "summary.json", "app-report.plist", "app.log"})
    fs::remove(out / name, ec);

  // A fresh device, under /tmp so the frame socket's path stays short.
  std::string pattern = "/tmp/kestrel-demo-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "kestrel-sim demo: cannot make a device root in /tmp: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const fs::path deviceRoot = pattern;

  std::printf("kestrel-sim demo: launching %s on a fresh device (%s)\n", executable.c_str(),
              deviceRoot.c_str());
  std::fflush(stdout);
  const auto began = Clock::now();
  AppRun run = runApp(executable, deviceRoot, out, out / "app.log");
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  fs::remove_all(deviceRoot, ec);

  // What the app recorded, and whether the flow went through.
  std::optional<Value> report = foundation::readPropertyList(out / "app-report.plist");
  std::string reason;
  auto because = [&](std::string r) {
    if (reason.empty()) reason = std::move(r);
  };
  if (!run.error.empty()) because(run.error);
  if (run.timedOut) because("the app did not finish within 50 seconds");
  if (run.status && *run.status != 0) {
    auto tail = lastLines(out / "app.log", 1);
    because("the app ended with status " + std::to_string(*run.status) +
            (tail.empty() ? "" : ": " + tail.back()));
  }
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
  }
  const bool ok = reason.empty();

  std::ostringstream json;
  json << "{\n  \"ok\": " << (ok ? "true" : "false") << ",\n"
       << "  \"reason\": " << (ok ? "null" : jsonString(reason)) << ",\n"
       << "  \"appExitStatus\": " << (run.status ? std::to_string(*run.status) : "null") << ",\n"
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
  {
    std::ofstream file(out / "summary.json", std::ios::trunc);
    file << json.str();
    if (!file) {
      std::fprintf(stderr, "kestrel-sim demo: cannot write %s\n", (out / "summary.json").c_str());
      return 1;
    }
  }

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
  for (const auto& line : lastLines(out / "app.log", 8))
    std::fprintf(stderr, "  app: %s\n", line.c_str());
  return 1;
}

}  // namespace kestrel::sim
