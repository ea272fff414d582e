// kestrel-sim demo [--out DIR]: the whole flow on a fresh simulated device. It launches
// Kestrel.app/Kestrel as a child process with a new device root; the app's JavaScript bundle
// turns the radio effect on and plays the bundled voice into DIR/radio.wav, opens the broadcast
// picker (the extension process starts), takes frames through a screen-capture track for a few
// seconds, stops the broadcast as a user would and ends. The app leaves its record in
// DIR/app-report.plist and the last frame in DIR/last-frame.jpg; this command checks the flow,
// prints a summary, and writes DIR/summary.json. The app's own output goes to DIR/app.log.
//
// The app is <build>/Kestrel.app beside this program's folder, or $KESTREL_APP_BUNDLE.
//
// kestrel-sim supervises what it starts: it waits for the app and what the app leaves behind and
// for nothing else, a stop (or its reader gone) ends the run at any moment whatever its own
// output streams do, and job control pauses the app with it (see DemoProcess.h, DemoOutput.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtc/WholeFile.h"
#include "tools/kestrel-sim/DemoOutput.h"
#include "tools/kestrel-sim/DemoProcess.h"
#include "tools/kestrel-sim/DemoSignals.h"
#include "tools/kestrel-sim/DemoSummary.h"
#include "tools/kestrel-sim/Subcommands.h"

extern char** environ;

namespace kestrel::sim {

const Subcommand kDemo{"demo", "demo [--out DIR]",
                       "run the app's whole flow on a fresh device; results in DIR (kestrel-demo)",
                       &runDemo};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// One run of the demo: prepare (DIR, the app, a fresh device), run the app, judge, write the
// summary. Every line goes through say(), so a stop ends the run wherever it comes.
class Demo {
 public:
  Demo(DemoSignals& signals, fs::path out) : signals_(signals), out_(std::move(out)) {}

  // The exit status; a stop ends the process instead.
  int run() {
    if (const std::optional<int> failed = prepare()) return *failed;
    tell(STDOUT_FILENO, "kestrel-sim demo: launching " + executable_.string() +
                            " on a fresh device (" + deviceRoot_.string() + ")\n");
    when_ = "(the app and its extension were ended)";
    const auto began = Clock::now();
    const AppRun app =
        runApp({executable_, appEnvironment(deviceRoot_, out_), out_ / "app.log"}, signals_);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    removeDevice();
    endIfStopped();

    when_ = "before the summary was written";
    const DemoFindings found = findingsIn(out_);
    const std::string reason = verdict(app, found);
    const std::string json = summaryJson(app, found, reason, seconds, out_);
    endIfStopped();
    std::string error;
    const bool written = rtc::writeWholeFile((out_ / "summary.json").string(), json, error);
    when_ = "after the summary was written";
    endIfStopped();
    if (!written) {
      // The run's own failure comes first; the summary's is told beside it.
      tell(STDERR_FILENO, "kestrel-sim demo: " +
                              (reason.empty() ? error
                                              : "flow not completed: " + reason + "; also " + error) +
                              "\n");
      if (!reason.empty()) tellTail(app);
      return 1;
    }
    tell(STDOUT_FILENO, summaryLines(found, out_) + "  summary: " + (out_ / "summary.json").string() +
                            "\n");
    if (reason.empty()) {
      tell(STDOUT_FILENO, "kestrel-sim demo: flow completed in " + formatSeconds(seconds) + " s\n");
      return 0;
    }
    tell(STDERR_FILENO, "kestrel-sim demo: flow not completed: " + reason + "\n");
    tellTail(app);
    return 1;
  }

  // Ends the process should a stop have come, on whatever path the run took.
  void endIfStopped() {
    signals_.take();
    if (signals_.stop()) endStopped();
  }

 private:
  // Checks DIR and the app and makes the device; the exit status when the run cannot go on.
  std::optional<int> prepare() {
    if (const std::string problem = outputFolderProblem(out_); !problem.empty()) {
      tell(STDERR_FILENO, "kestrel-sim demo: cannot use \"" + out_.string() +
                              "\" as the output folder: " + problem + "\n");
      return 1;
    }
    std::error_code ec;
    if (fs::path whole = fs::absolute(out_, ec); !ec) out_ = whole;
    executable_ = appBundle() / "Kestrel";
    if (::access(executable_.c_str(), X_OK) != 0) {
      tell(STDERR_FILENO, "kestrel-sim demo: no app at " + executable_.string() +
                              " (build the Kestrel target)\n");
      return 1;
    }
    // Nothing of an earlier run may pass for this one's.
    for (const char* name :
         {"radio.wav", "last-frame.jpg", "summary.json", "app-report.plist", "app.log"}) {
      if (!fs::remove(out_ / name, ec) && ec) {
        tell(STDERR_FILENO, "kestrel-sim demo: cannot remove the earlier \"" +
                                (out_ / name).string() + "\": " + ec.message() + "\n");
        return 1;
      }
    }
    // A fresh device, under /tmp so the frame socket's path stays short.
    std::string pattern = "/tmp/kestrel-demo-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      tell(STDERR_FILENO, std::string("kestrel-sim demo: cannot make a device root in /tmp: ") +
                              std::strerror(errno) + "\n");
      return 1;
    }
    deviceRoot_ = pattern;
    endIfStopped();
    return std::nullopt;
  }

  // Says `line` on `fd`; a stop that comes meanwhile, or a reader gone, ends the run.
  void tell(int fd, const std::string& line) {
    switch (say(fd, line, signals_)) {
      case Said::stopped:
        endStopped();
      case Said::lost:
        signals_.stopBy(SIGPIPE);
        endStopped();
      case Said::written:
      case Said::failed:
        return;
    }
  }

  void tellTail(const AppRun& app) {
    for (const auto& line : app.tail) tell(STDERR_FILENO, "  app: " + line + "\n");
  }

  void removeDevice() {
    std::error_code ec;
    if (!deviceRoot_.empty()) fs::remove_all(deviceRoot_, ec);
    deviceRoot_.clear();
  }

  // Ends the demo by its stop: what it started has ended already; the device goes too.
  [[noreturn]] void endStopped() {
    removeDevice();
    const int signal = signals_.stop();
    say(STDERR_FILENO, "kestrel-sim demo: stopped by " + signalName(signal) + " " + when_ + "\n",
        signals_);
    signals_.endBy(signal);
  }

  DemoSignals& signals_;
  fs::path out_;
  fs::path executable_;
  fs::path deviceRoot_;
  std::string when_ = "before the app was launched";
};

}  // namespace

int runDemo(std::span<const std::string> args) {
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
  // From here on a stop waits until the run asks for it, so that it ends what was started.
  std::string error;
  const std::unique_ptr<DemoSignals> signals = DemoSignals::make(error);
  if (!signals) {
    std::fprintf(stderr, "kestrel-sim demo: %s\n", error.c_str());
    return 1;
  }
  Demo demo(*signals, out);
  const int status = demo.run();
  demo.endIfStopped();
  return status;
}

}  // namespace kestrel::sim
