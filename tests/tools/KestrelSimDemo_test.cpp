// kestrel-sim demo as a process, as a supervisor of what it starts: a stop signal at any moment,
// whatever its own output streams do, ends the app and its extension and leaves nothing running
// or writing; it waits for the processes of its run and for nothing else; job control pauses the
// app with it; its results are whole or absent on a full disk, and summary.json says null for
// what the app did not report; a bad output folder is refused before the app is launched. Cases
// of a table run side by side, each on its own output folder (the processes of a run are found by
// the KESTREL_DEMO_OUT they carry).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/coremedia/PixelBuffer.h"
#include "platform/foundation/PropertyList.h"
#include "platform/rtc/JpegDecoder.h"
#include "platform/rtc/WavFile.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::set<std::string> kResults{"summary.json", "radio.wav", "last-frame.jpg",
                                     "app-report.plist"};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh folder under /tmp (the device's frame socket needs a short path), open to every user.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = "/tmp/kestrel-demo-test-XXXXXX";
    path = ::mkdtemp(pattern.data());
    ::chmod(path.c_str(), 0755);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A small filesystem mounted on `at` for the life of this object: a failing or aborted test
// leaves no mount behind.
struct Mount {
  fs::path at;
  bool mounted = false;
  Mount(fs::path where, const std::string& options, unsigned long flags = 0) : at(std::move(where)) {
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~Mount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
};

// kestrel-sim, from the build folder that ctest names; set by the fixture before any run.
fs::path kestrelSim;

// Every test resolves the program first, so that a binary run without its environment fails
// with one line that says what to set, before any folder is made or thread started.
class KestrelSimDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("KESTREL_BUILD_DIR");
    ASSERT_TRUE(build && *build) << "set KESTREL_BUILD_DIR to the build folder (ctest sets it)";
    kestrelSim = fs::path(build) / "tools/kestrel-sim";
  }
};

struct DemoRun {
  pid_t pid = -1;
  fs::path scratch;  // its stdout and stderr, unless given streams
  int status = -1;   // the exit status, -1 when a signal ended it
  int signal = 0;
  bool hung = false;  // it did not end within a generous while, and was killed
  std::string out, err;
};

// How a demo run is started: `kestrel-sim demo ARGS` with `env` added, the signals `ignored`
// ignored, behind `prefix` (a program that runs the rest, such as setpriv or a shell), with
// standard output or error on a given descriptor (else files in the scratch folder), and in a
// process group of its own, as a shell's job.
struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<int> ignored;
  std::vector<std::string> prefix;
  int standardOutput = -1;
  int standardError = -1;
  bool ownGroup = false;
};

DemoRun startWith(const Launch& launch, const fs::path& scratch) {
  DemoRun run;
  run.scratch = scratch;
  std::vector<std::string> args = launch.prefix;
  args.push_back(kestrelSim.string());
  args.push_back("demo");
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = launch.env;
  for (char** e = environ; *e; ++e) env.insert(env.begin(), *e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = (scratch / "stdout").string();
  const std::string errPath = (scratch / "stderr").string();
  run.pid = ::fork();
  if (run.pid == 0) {
    const int o = launch.standardOutput >= 0
                      ? launch.standardOutput
                      : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = launch.standardError >= 0
                      ? launch.standardError
                      : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (launch.ownGroup) ::setpgid(0, 0);
    for (int signal : launch.ignored) ::signal(signal, SIG_IGN);
    // No core file for a run that a SIGQUIT ends.
    const struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return run;
}

DemoRun start(const fs::path& out, const fs::path& scratch, std::vector<std::string> env,
              int ignored = 0, std::vector<std::string> prefix = {}) {
  Launch launch;
  launch.args = {"--out", out.string()};
  launch.env = std::move(env);
  launch.prefix = std::move(prefix);
  if (ignored) launch.ignored = {ignored};
  return startWith(launch, scratch);
}

// Waits for the run to end, at most a generous while: one that does not end by then is killed
// and marked hung, so that a run that ignores its stop fails the test instead of hanging it.
void finish(DemoRun& run) {
  int raw = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    const pid_t done = ::waitpid(run.pid, &raw, WNOHANG);
    if (done == run.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > end && !run.hung) {
      run.hung = true;
      ::kill(run.pid, SIGKILL);
    }
    std::this_thread::sleep_for(20ms);
  }
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  run.out = slurp(run.scratch / "stdout");
  run.err = slurp(run.scratch / "stderr");
}

// The live processes (no zombies) whose environment holds `entry`.
std::vector<pid_t> processesWith(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    const std::string environment = slurp(e.path() / "environ");
    if (environment.find(entry + '\0') != std::string::npos ||
        environment.starts_with(entry + '\0'))
      found.push_back(std::stoi(name));
  }
  return found;
}

std::string demoEntry(const fs::path& out) { return "KESTREL_DEMO_OUT=" + out.string(); }

// Waits, at most a generous while, until `done`; whether it came.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string between(const std::string& text, const std::string& before, char after) {
  const auto at = text.find(before);
  if (at == std::string::npos) return {};
  const auto from = at + before.size();
  return text.substr(from, text.find(after, from) - from);
}

std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Each file of `folder`: its size and modification time, to see that nothing writes there.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    files[e.path().filename()] = {static_cast<std::uintmax_t>(st.st_size),
                                  st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return files;
}

std::string preloadStops() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
         "verify_asan_link_order=0";
}

// Why `file`, one of the results, is not whole; empty when it is.
std::string notWhole(const fs::path& file) {
  const std::string name = file.filename();
  std::string error;
  if (name == "radio.wav") {
    auto reader = rtc::WavReader::open(file.string(), error);
    if (!reader) return error;
    std::vector<float> buffer(4096 * static_cast<std::size_t>(reader->format().channels));
    std::int64_t frames = 0;
    for (std::int64_t n; (n = reader->read(buffer.data(), 4096, error)) > 0;) frames += n;
    if (!error.empty()) return error;
    if (!reader->headerFrames() || frames != *reader->headerFrames() || frames == 0)
      return "holds " + std::to_string(frames) + " frames, not what its header says";
    return {};
  }
  const std::string bytes = slurp(file);
  if (name == "last-frame.jpg") {
    rtc::JpegDecoder decoder;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto size = decoder.size(data, bytes.size());
    if (!size) return "no JPEG header";
    auto image = coremedia::PixelBuffer::create(coremedia::PixelFormat::bgra,
                                                static_cast<std::size_t>(size->width),
                                                static_cast<std::size_t>(size->height));
    if (!image || !decoder.decode(data, bytes.size(), *image) || !bytes.ends_with("\xFF\xD9"))
      return "does not decode whole";
    return {};
  }
  if (name == "app-report.plist")
    return foundation::readPropertyList(file) ? "" : "does not parse";
  if (name == "summary.json")
    return bytes.starts_with("{\n") && bytes.ends_with("\n}\n") &&
                   bytes.find("\"appLog\"") != std::string::npos
               ? ""
               : "cut short";
  return "not a result";
}

// The results in `out`, each checked whole, and nothing else there but the app's log.
std::set<std::string> wholeResultsIn(const fs::path& out) {
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(out)) present.insert(e.path().filename());
  present.erase("app.log");
  for (const auto& name : present) {
    EXPECT_TRUE(kResults.count(name)) << name << " is left in the output folder";
    if (kResults.count(name)) {
      EXPECT_EQ(notWhole(out / name), "") << name;
    }
  }
  return present;
}

// The state letter of process `pid` in /proc (R, S, T, Z, ...); 0 when it is gone.
char stateOf(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A pipe for a run's standard output or error, its reader held here.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) std::tie(read, write) = std::pair(ends[0], ends[1]);
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void closeWrite() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
  // Fills it to the brim through a description of its own (the run's stays blocking), so that a
  // write into it waits as on a reader that does not read. Either end names the pipe.
  void fill() const {
    const int end = read >= 0 ? read : write;
    const int filler = ::open(("/proc/self/fd/" + std::to_string(end)).c_str(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    // A page's write waits for a whole free page: bytes fill the last one up.
    while (::write(filler, "x", 1) > 0) {
    }
    ::close(filler);
  }
  // Reads one line of what came (waiting for it).
  std::string line() const {
    std::string text;
    for (char ch; ::read(read, &ch, 1) == 1 && ch != '\n';) text += ch;
    return text;
  }
  // What is left in it, the run's end having closed it.
  std::string rest() {
    closeWrite();
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
};

// ---- A stop at any moment, whatever the output streams do -----------------------------------

enum class Moment {
  beforeLaunch,         // the device is made, the app not yet started
  duringFlow,           // the app and its extension run
  whileWritingResults,  // summary.json just put in place
  afterFlow,            // the summary's lines wait on standard output
  onErrorPath,          // summary.json could not be written (no room)
};

enum class Streams {
  files,          // standard output and error into files
  stdoutStalled,  // standard output a pipe whose reader does not read
  stderrStalled,  // standard error likewise
  readerGone,     // standard output a pipe whose reader has gone (`| true`), no stop sent
  readerLeaves,   // its reader reads the first line and goes (`| head -1`), no stop sent
};

struct StopCase {
  Moment moment;
  int signal;  // sent to kestrel-sim; for a reader gone, the signal it must end by
  Streams streams = Streams::files;
  int ignored = 0;  // a signal kestrel-sim starts ignoring
  std::string what;
  // filled in by the run
  Folder folder;
  DemoRun run;
  std::size_t processesBeforeStop = 0;
  std::function<void(const std::vector<pid_t>&)> beforeStop;  // sees the run's processes
  std::string deviceRoot;
  std::string stderrLeft;  // what a stalled standard error held, filler and all
};

// The environment that has the stop preload stop (or, for signal 0, only tell of its device
// root) right after `call`, for OUT `out`.
std::vector<std::string> stopAfter(const char* call, int signal, const fs::path& out) {
  return {std::string("LD_PRELOAD=") + STOP_AFTER_CALL_LIBRARY, preloadStops(),
          "KESTREL_STOP_SIGNAL=" + std::to_string(signal),
          std::string("KESTREL_STOP_AFTER=") + call, "KESTREL_STOP_OUT=" + out.string()};
}

void runStopCase(StopCase& c) {
  const fs::path out = c.folder.path / "out";
  const bool sent = c.streams != Streams::readerGone && c.streams != Streams::readerLeaves;
  Launch launch;
  launch.args = {"--out", out.string()};
  if (c.ignored) launch.ignored = {c.ignored};
  if (c.moment == Moment::beforeLaunch)
    launch.env = stopAfter("mkdtemp", c.streams == Streams::files ? c.signal : 0, out);
  if (c.moment == Moment::whileWritingResults)
    launch.env = stopAfter("linkat", c.signal, out / "summary.json");
  if (c.moment == Moment::onErrorPath) {
    launch.env = stopAfter("linkat", c.signal, out / "summary.json");
    launch.env.push_back("KESTREL_STOP_FAIL=" + std::to_string(ENOSPC));
  }
  Pipe pipe;
  if (c.streams == Streams::stderrStalled) {
    pipe.fill();
    launch.standardError = pipe.write;
  } else if (c.streams != Streams::files) {
    if (c.streams == Streams::stdoutStalled && c.moment == Moment::beforeLaunch) pipe.fill();
    if (c.streams == Streams::readerGone) pipe.closeRead();
    launch.standardOutput = pipe.write;
  }
  c.run = startWith(launch, c.folder.path);
  pipe.closeWrite();
  const pid_t pid = c.run.pid;
  // Its device root: told by the preload before the launch, else by the launching line.
  if (c.moment == Moment::beforeLaunch) {
    waitUntil([&] { return slurp(c.folder.path / "stderr").find("made ") != std::string::npos; });
    c.deviceRoot = between(slurp(c.folder.path / "stderr"), "stop_after_call: made ", '\n');
  } else if (launch.standardOutput >= 0) {
    c.deviceRoot = between(pipe.line(), "on a fresh device (", ')');
    if (c.streams == Streams::readerLeaves) pipe.closeRead();
    if (c.streams == Streams::stdoutStalled) pipe.fill();
  }
  if (c.moment == Moment::duringFlow) {
    // Both the app and its extension run once the first frame has come.
    const bool flowing = waitUntil([&] {
      return slurp(out / "app.log").find("screen capture: first frame received") !=
             std::string::npos;
    });
    if (flowing) {
      const auto pids = processesWith(demoEntry(out));
      c.processesBeforeStop = pids.size();
      if (c.beforeStop) c.beforeStop(pids);
    }
  }
  // Waiting on the stalled stream: sleeping, with nothing else left to wait for at that moment.
  if (c.moment == Moment::beforeLaunch && c.streams == Streams::stdoutStalled)
    waitUntil([&] { return stateOf(pid) == 'S'; });
  if (c.moment == Moment::afterFlow && c.streams == Streams::stdoutStalled)
    waitUntil([&] { return fs::exists(out / "summary.json") && stateOf(pid) == 'S'; });
  if (sent && (c.moment == Moment::duringFlow || c.streams != Streams::files))
    ::kill(pid, c.signal);
  finish(c.run);
  if (c.streams == Streams::stderrStalled) c.stderrLeft = pipe.rest();
  if (c.deviceRoot.empty()) c.deviceRoot = between(c.run.out, "on a fresh device (", ')');
}

// Runs the cases side by side, a few at a time (each demo run is a handful of processes).
template <class Case>
void runSideBySide(std::vector<std::unique_ptr<Case>>& cases, void (*run)(Case&)) {
  const std::size_t width = std::max(4u, std::thread::hardware_concurrency());
  for (std::size_t from = 0; from < cases.size(); from += width) {
    std::vector<std::thread> threads;
    for (std::size_t i = from; i < std::min(cases.size(), from + width); ++i)
      threads.emplace_back(run, std::ref(*cases[i]));
    for (auto& t : threads) t.join();
  }
}

TEST_F(KestrelSimDemo, AStopAtAnyMomentEndsTheAppAndItsExtensionAndLeavesNothing) {
  std::vector<std::unique_ptr<StopCase>> cases;
  auto add = [&](Moment moment, int signal, Streams streams, std::string what) {
    auto c = std::make_unique<StopCase>();
    c->moment = moment;
    c->signal = signal;
    c->streams = streams;
    c->what = (streams == Streams::readerGone || streams == Streams::readerLeaves
                   ? std::string("")
                   : std::string(sigabbrev_np(signal)) + " ") +
              what;
    cases.push_back(std::move(c));
  };
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    add(Moment::beforeLaunch, signal, Streams::files, "before the launch");
    add(Moment::duringFlow, signal, Streams::files, "during the flow");
    add(Moment::whileWritingResults, signal, Streams::files, "while the results are written");
    add(Moment::beforeLaunch, signal, Streams::stdoutStalled,
        "before the launch, its line waiting on a stalled standard output");
  }
  for (int signal : {SIGTERM, SIGINT})
    add(Moment::duringFlow, signal, Streams::stderrStalled,
        "during the flow, with a stalled standard error for its last line");
  for (int signal : {SIGTERM, SIGHUP})
    add(Moment::afterFlow, signal, Streams::stdoutStalled,
        "after the flow, its summary waiting on a stalled standard output");
  add(Moment::onErrorPath, SIGTERM, Streams::files, "as writing summary.json fails");
  add(Moment::beforeLaunch, SIGPIPE, Streams::readerGone, "a reader gone before the first line");
  add(Moment::afterFlow, SIGPIPE, Streams::readerLeaves, "a reader gone after the first line");
  runSideBySide(cases, runStopCase);

  std::vector<std::map<std::string, std::pair<std::uintmax_t, std::int64_t>>> before;
  for (auto& c : cases) {
    SCOPED_TRACE(c->what);
    const fs::path out = c->folder.path / "out";
    EXPECT_FALSE(c->run.hung) << "it did not end";
    EXPECT_EQ(c->run.signal, c->signal) << c->run.out << c->run.err;
    if (c->streams != Streams::stderrStalled) {
      EXPECT_EQ(linesWith(c->run.err, "kestrel-sim demo: stopped by SIG" +
                                          std::string(sigabbrev_np(c->signal))),
                1u)
          << c->run.err;
      EXPECT_EQ(linesWith(c->run.err, "stopped"), 1u) << c->run.err;
    } else {
      EXPECT_EQ(c->stderrLeft.find_first_not_of('x'), std::string::npos)
          << "a line went past the stalled stream's filler";
    }
    if (c->moment == Moment::duringFlow) {
      EXPECT_GE(c->processesBeforeStop, 2u);
    }
    if (c->moment == Moment::beforeLaunch) {
      EXPECT_FALSE(fs::exists(out / "app.log"));
    }
    if (c->moment == Moment::afterFlow) {
      EXPECT_EQ(wholeResultsIn(out), kResults);
    }
    if (c->moment == Moment::onErrorPath) {
      EXPECT_FALSE(fs::exists(out / "summary.json"));
    }
    EXPECT_TRUE(processesWith(demoEntry(out)).empty());
    ASSERT_FALSE(c->deviceRoot.empty()) << c->run.out << c->run.err;
    EXPECT_FALSE(fs::exists(c->deviceRoot));
    std::error_code ec;
    fs::remove_all(c->deviceRoot, ec);  // what a run that failed left
    before.push_back(snapshot(out));
  }
  // Longer than the grace a stopped app gets: whatever outlived kestrel-sim would write by now.
  std::this_thread::sleep_for(4s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]->what);
    EXPECT_EQ(snapshot(cases[i]->folder.path / "out"), before[i]);
  }
}

TEST_F(KestrelSimDemo, AStopThatWasIgnoredAtTheStartStaysIgnored) {
  StopCase c;
  c.moment = Moment::duringFlow;
  c.signal = SIGHUP;
  c.ignored = SIGHUP;  // as under nohup
  runStopCase(c);
  EXPECT_EQ(c.run.status, 0) << c.run.out << c.run.err;
  EXPECT_NE(c.run.out.find("flow completed"), std::string::npos) << c.run.out;
  EXPECT_EQ(linesWith(c.run.err, "stopped"), 0u) << c.run.err;
}

TEST_F(KestrelSimDemo, KilledItselfItsAppAndExtensionEndToo) {
  // The app and extension, orphaned, become this test's children: how each ended is seen, not
  // guessed at (left alone, the app would end later on its own, by SIGPIPE on its next line).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StopCase c;
  c.moment = Moment::duringFlow;
  c.signal = SIGKILL;
  std::map<pid_t, std::string> names;
  c.beforeStop = [&](const std::vector<pid_t>& pids) {
    for (pid_t p : pids) names[p] = slurp("/proc/" + std::to_string(p) + "/comm");
  };
  runStopCase(c);
  EXPECT_EQ(c.run.signal, SIGKILL);
  EXPECT_GE(c.processesBeforeStop, 2u);
  std::map<std::string, int> ends;  // name: exit status, or 128 + signal
  for (int raw = 0;;) {
    const pid_t done = ::waitpid(-1, &raw, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) break;
    if (names.count(done)) ends[names[done]] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(ends["Kestrel\n"], 128 + SIGTERM);  // its parent-death signal
  EXPECT_EQ(ends["KestrelBroadcas\n"], 0);      // stopped as the user stops it
  // Nothing is left to remove the device after a SIGKILL: the test does.
  ASSERT_FALSE(c.deviceRoot.empty());
  std::error_code ec;
  fs::remove_all(c.deviceRoot, ec);
}

// ---- It waits for what it started, and nothing else ---------------------------------------------

// The summary's value for `key` as written ("0", "null", "true", ...).
std::string summaryValue(const fs::path& out, const std::string& key) {
  const std::string summary = slurp(out / "summary.json");
  const std::string value = between(summary, "\"" + key + "\": ", '\n');
  return value.ends_with(',') ? value.substr(0, value.size() - 1) : value;
}

// However the caller started it, a run takes as long and reports the same as a plain run: a
// child the caller gave it (one of its own, or the `tee` of a process substitution, which cannot
// end before kestrel-sim does) is not waited for, and a SIGCHLD left ignored does not let the
// kernel take the app's status.
TEST_F(KestrelSimDemo, ItWaitsForWhatItStartedAndNothingElse) {
  struct Case {
    std::string what;
    Launch launch;
    Folder folder;
    DemoRun run;
  };
  const std::string shell = "/bin/bash";
  std::vector<std::unique_ptr<Case>> cases;
  auto add = [&](std::string what, Launch launch) {
    auto c = std::make_unique<Case>();
    c->what = std::move(what);
    c->launch = std::move(launch);
    c->launch.args = {"--out", (c->folder.path / "out").string()};
    c->launch.env.push_back("CALLER_FOLDER=" + c->folder.path.string());
    cases.push_back(std::move(c));
  };
  auto behind = [&](const std::string& script) {
    Launch launch;
    launch.prefix = {shell, "-c", script};
    return launch;
  };
  Launch ignoringChildren;
  ignoringChildren.ignored = {SIGCHLD};
  add("plain", Launch{});
  add("beside a child of its caller",
      behind(R"(sleep 1000 & echo $! > "$CALLER_FOLDER/caller-child"; exec "$0" "$@")"));
  add("logging through a process substitution",
      behind(R"(exec "$0" "$@" > >(exec cat > "$CALLER_FOLDER/logged"))"));
  add("started with SIGCHLD ignored", ignoringChildren);
  runSideBySide<Case>(cases, [](Case& c) {
    c.run = startWith(c.launch, c.folder.path);
    finish(c.run);
  });

  for (auto& c : cases) {
    SCOPED_TRACE(c->what);
    const fs::path out = c->folder.path / "out";
    EXPECT_FALSE(c->run.hung);
    EXPECT_EQ(c->run.status, 0) << c->run.err;
    EXPECT_EQ(summaryValue(out, "ok"), "true") << c->run.err;
    EXPECT_EQ(summaryValue(out, "appExitStatus"), "0");
    EXPECT_EQ(wholeResultsIn(out), kResults);
    EXPECT_TRUE(processesWith(demoEntry(out)).empty());
    if (const std::string child = slurp(c->folder.path / "caller-child"); !child.empty()) {
      const pid_t pid = std::stoi(child);
      EXPECT_EQ(::kill(pid, 0), 0) << "the caller's child was taken for the app's";
      ::kill(pid, SIGKILL);
    }
  }
}

// What the app leaves running is waited for, and ended if it will not end: a process that ignores
// the SIGTERM its group is sent outlives the app, started by it or by a child of it that ended
// first (it then becomes kestrel-sim's to reap), and none outlives kestrel-sim. The app, a script
// here, ends with status 3 and no report: the summary says what is known and null for the rest.
TEST_F(KestrelSimDemo, NoProcessOfTheRunOutlivesIt) {
  struct Case {
    std::string what;
    std::string leaves;  // the shell line by which the app leaves a process behind
    Folder folder;
    DemoRun run;
    std::vector<pid_t> left;
  };
  std::vector<std::unique_ptr<Case>> cases;
  for (const auto& [what, leaves] : std::vector<std::pair<std::string, std::string>>{
           {"a child of the app", R"((trap '' TERM; echo > "$ready"; exec sleep 1000) &)"},
           {"a grandchild whose parent ended",
            R"(sh -c '(trap "" TERM; echo > "$0"; exec sleep 1000) & exit 0' "$ready")"}}) {
    auto c = std::make_unique<Case>();
    c->what = what;
    c->leaves = leaves;
    // Written before any run starts: a script still open for writing in one thread while
    // another forks would be busy ("Text file busy") for the exec.
    const fs::path bundle = c->folder.path / "Kestrel.app";
    fs::create_directories(bundle);
    // The app ends only once what it leaves ignores the SIGTERM that its end brings.
    std::ofstream(bundle / "Kestrel") << "#!/bin/sh\nready=\"$KESTREL_DEVICE_ROOT/ready\"\n"
                                      << "mkfifo \"$ready\"\n"
                                      << c->leaves << "\nread line < \"$ready\"\nexit 3\n";
    fs::permissions(bundle / "Kestrel", fs::perms::owner_all);
    cases.push_back(std::move(c));
  }
  runSideBySide<Case>(cases, [](Case& c) {
    const fs::path bundle = c.folder.path / "Kestrel.app";
    Launch launch;
    launch.args = {"--out", (c.folder.path / "out").string()};
    launch.env = {"KESTREL_APP_BUNDLE=" + bundle.string()};
    c.run = startWith(launch, c.folder.path);
    finish(c.run);
    c.left = processesWith(demoEntry(c.folder.path / "out"));
  });

  for (auto& c : cases) {
    SCOPED_TRACE(c->what);
    const fs::path out = c->folder.path / "out";
    EXPECT_TRUE(c->left.empty()) << c->left.size() << " processes outlived kestrel-sim";
    for (pid_t pid : c->left) ::kill(pid, SIGKILL);
    EXPECT_FALSE(c->run.hung);
    EXPECT_EQ(c->run.status, 1);
    EXPECT_TRUE(c->run.err.starts_with(
        "kestrel-sim demo: flow not completed: the app ended with status 3\n"))
        << c->run.err;
    EXPECT_EQ(summaryValue(out, "appExitStatus"), "3");
    for (const char* unknown : {"isSupported", "events", "framesReceived", "framesPerSecond",
                                "frameWidth", "frameHeight", "lastFrame"})
      EXPECT_EQ(summaryValue(out, unknown), "null") << unknown;
    EXPECT_NE(slurp(out / "summary.json")
                  .find("\"radio\": {\"blocks\": null, \"blocksFiltered\": null, "
                        "\"sampleRate\": null, \"channels\": null, \"output\": null}"),
              std::string::npos)
        << slurp(out / "summary.json");
  }
}

// ---- Job control ---------------------------------------------------------------------------------

// Ctrl-Z stops the job, kestrel-sim's process group, as a terminal does: the app and its extension
// stop with it and write nothing while it stands still; continued as `fg` or `bg` continue it,
// the flow goes on to its normal end.
TEST_F(KestrelSimDemo, JobControlPausesTheAppWithIt) {
  struct Case {
    int signal;  // the stop the terminal sends
    Folder folder;
    DemoRun run;
    std::size_t processes = 0;  // of the run, all stopped while the job stood still
    bool allStopped = false;
    bool stillWhileStopped = false;
  };
  std::vector<std::unique_ptr<Case>> cases;
  for (int signal : {SIGTSTP, SIGTTIN}) {
    cases.push_back(std::make_unique<Case>());
    cases.back()->signal = signal;
  }
  runSideBySide<Case>(cases, [](Case& c) {
    const fs::path out = c.folder.path / "out";
    Launch launch;
    launch.args = {"--out", out.string()};
    launch.ownGroup = true;
    c.run = startWith(launch, c.folder.path);
    const pid_t job = c.run.pid;
    waitUntil([&] {
      return slurp(out / "app.log").find("screen capture: first frame received") !=
             std::string::npos;
    });
    ::kill(-job, c.signal);
    int raw = 0;
    waitUntil([&] { return ::waitpid(job, &raw, WNOHANG | WUNTRACED) == job; });
    if (WIFSTOPPED(raw)) {
      std::vector<pid_t> pids;
      c.allStopped = waitUntil([&] {
        pids = processesWith(demoEntry(out));
        for (pid_t pid : pids)
          if (stateOf(pid) != 'T') return false;
        return !pids.empty();
      });
      c.processes = pids.size();
      const auto before = snapshot(out);
      std::this_thread::sleep_for(1s);
      c.stillWhileStopped = snapshot(out) == before;
    }
    ::kill(-job, SIGCONT);
    finish(c.run);
  });

  for (auto& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c->signal));
    const fs::path out = c->folder.path / "out";
    EXPECT_TRUE(c->allStopped) << "the app ran on while the job was stopped";
    EXPECT_GE(c->processes, 2u);
    EXPECT_TRUE(c->stillWhileStopped) << "the output folder changed while the job was stopped";
    EXPECT_FALSE(c->run.hung);
    EXPECT_EQ(c->run.status, 0) << c->run.err;
    EXPECT_NE(c->run.out.find("kestrel-sim demo: flow completed"), std::string::npos)
        << c->run.out << c->run.err;
    EXPECT_EQ(wholeResultsIn(out), kResults);
  }
}

// ---- Results whole or absent on a full disk ---------------------------------------------------

struct DiskCase {
  std::string size;
  Folder folder;
  std::unique_ptr<Mount> disk;
  DemoRun run;
};

TEST_F(KestrelSimDemo, ResultsAreWholeOrAbsentOnAFullDisk) {
  // From too small for the voice to room for everything, with steps where each result fills it.
  const char* sizes[] = {"64k",  "200k", "340k", "352k", "360k", "364k",
                         "368k", "372k", "376k", "384k", "1m"};
  std::vector<std::unique_ptr<DiskCase>> cases;
  for (const char* size : sizes) {
    auto c = std::make_unique<DiskCase>();
    c->size = size;
    c->disk = std::make_unique<Mount>(c->folder.path, "size=" + c->size);
    if (!c->disk->mounted && cases.empty())
      GTEST_SKIP() << "cannot mount a small filesystem here: " << std::strerror(errno);
    ASSERT_TRUE(c->disk->mounted) << std::strerror(errno);
    cases.push_back(std::move(c));
  }
  runSideBySide<DiskCase>(cases, [](DiskCase& c) {
    Folder scratch;
    c.run = start(c.folder.path / "out", scratch.path, {});
    finish(c.run);
  });

  bool someCompleted = false, someFailed = false;
  for (auto& c : cases) {
    SCOPED_TRACE("a filesystem of " + c->size);
    const fs::path out = c->folder.path / "out";
    const std::set<std::string> present = wholeResultsIn(out);
    if (c->run.status == 0) {
      someCompleted = true;
      EXPECT_EQ(present, kResults);
      EXPECT_NE(slurp(out / "summary.json").find("\"ok\": true"), std::string::npos);
    } else {
      someFailed = true;
      EXPECT_EQ(c->run.status, 1) << c->run.err;
      // kestrel-sim's own line (the app's last lines may follow it, quoted).
      EXPECT_EQ(linesWith(c->run.err, "kestrel-sim demo: "), 1u) << c->run.err;
      const std::string line = c->run.err.substr(0, c->run.err.find('\n'));
      EXPECT_NE(line.find("cannot write \"" + out.string() + "/"), std::string::npos) << line;
      EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
      EXPECT_EQ(c->run.out.find("flow completed"), std::string::npos) << c->run.out;
      // Without the app's report nothing it measured is known, and the summary says so.
      if (present.count("summary.json") && !present.count("app-report.plist")) {
        const std::string summary = slurp(out / "summary.json");
        for (const char* unknown : {"\"isSupported\": null", "\"events\": null",
                                    "\"framesReceived\": null", "\"blocksFiltered\": null"})
          EXPECT_NE(summary.find(unknown), std::string::npos) << unknown << "\n" << summary;
      }
    }
  }
  EXPECT_TRUE(someCompleted);
  EXPECT_TRUE(someFailed);
}

// The file size limit, with SIGXFSZ at its default as from any shell, is met by kestrel-sim, the
// app and the extension as a failed write: the demo fails with the reason and leaves no partial
// result, instead of a process being killed by the signal. Limits from below the smallest result
// to room for them all, one byte short of the voice among them.
TEST_F(KestrelSimDemo, TheFileSizeLimitFailsTheDemoWithItsReason) {
  ::signal(SIGXFSZ, SIG_DFL);  // inherited by the runs, whatever the test runner was given
  struct LimitCase {
    std::uintmax_t limit;
    Folder folder;
    DemoRun run;
  };
  std::vector<std::unique_ptr<LimitCase>> cases;
  for (const std::uintmax_t limit : {300u, 20000u, 346297u, 4000000u}) {
    cases.push_back(std::make_unique<LimitCase>());
    cases.back()->limit = limit;
  }
  runSideBySide<LimitCase>(cases, [](LimitCase& c) {
    Folder scratch;
    c.run = start(c.folder.path / "out", scratch.path, {}, 0,
                  {"/usr/bin/prlimit", "--fsize=" + std::to_string(c.limit)});
    finish(c.run);
  });

  for (auto& c : cases) {
    SCOPED_TRACE("files of at most " + std::to_string(c->limit) + " bytes");
    const fs::path out = c->folder.path / "out";
    EXPECT_EQ(c->run.signal, 0) << "ended by " << sigabbrev_np(c->run.signal);
    const std::set<std::string> present = wholeResultsIn(out);
    if (c->limit > 1000000) {
      EXPECT_EQ(c->run.status, 0) << c->run.err;
      EXPECT_EQ(present, kResults);
      continue;
    }
    EXPECT_EQ(c->run.status, 1) << c->run.err;
    EXPECT_EQ(linesWith(c->run.err, "kestrel-sim demo: "), 1u) << c->run.err;
    const std::string line = c->run.err.substr(0, c->run.err.find('\n'));
    // The voice is the first result written and the largest, and its failure is named first;
    // where not even the summary fits, the summary's failure is named beside it.
    std::vector<std::string> named = {"radio.wav"};
    if (c->limit < 1000) named.push_back("summary.json");
    for (const auto& name : named)
      EXPECT_NE(line.find("cannot write \"" + (out / name).string() + "\": File too large"),
                std::string::npos)
          << line;
    EXPECT_LT(line.find("radio.wav"), line.find("summary.json")) << line;
    EXPECT_EQ(c->run.out.find("flow completed"), std::string::npos) << c->run.out;
  }
}

// ---- A bad output folder ------------------------------------------------------------------------

TEST_F(KestrelSimDemo, ABadOutputFolderIsRefusedWithTheReasonBeforeTheLaunch) {
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  struct Case {
    std::string what;
    std::function<fs::path(const fs::path&)> make;  // makes the bad DIR in a folder, answers it
    std::string reason;
    bool asNobody = false;
    bool mount = false;
  };
  const std::vector<Case> table = {
      {"an existing file",
       [](const fs::path& f) {
         std::ofstream(f / "file") << "x";
         return f / "file";
       },
       "Not a directory"},
      {"below a file",
       [](const fs::path& f) {
         std::ofstream(f / "file") << "x";
         return f / "file" / "results";
       },
       "Not a directory"},
      {"on a read-only filesystem",
       [](const fs::path& f) {
         fs::create_directory(f / "ro");
         return f / "ro";
       },
       "Read-only file system", false, true},
      {"in a folder that cannot be entered",
       [](const fs::path& f) {
         fs::create_directory(f / "private");
         ::chmod((f / "private").c_str(), 0700);
         return f / "private" / "results";
       },
       "Permission denied", true},
      {"a folder that cannot be written",
       [](const fs::path& f) {
         fs::create_directory(f / "shut");
         ::chmod((f / "shut").c_str(), 0555);
         return f / "shut";
       },
       "Permission denied", true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    if ((c.asNobody || c.mount) && !root) {
      std::printf("skipped \"%s\": needs root (another user, or a mount)\n", c.what.c_str());
      continue;
    }
    if (c.asNobody && !fs::exists(nobody[0])) {
      std::printf("skipped \"%s\": no setpriv to run as another user\n", c.what.c_str());
      continue;
    }
    Folder folder;
    Folder scratch;
    ::chmod(scratch.path.c_str(), 0777);
    const fs::path out = c.make(folder.path);
    std::optional<Mount> readOnly;
    if (c.mount) readOnly.emplace(out, "size=64k", MS_RDONLY);
    if (c.mount && (!readOnly->mounted || ::access(out.c_str(), W_OK) == 0)) {
      std::printf("skipped \"%s\": cannot mount a read-only filesystem here\n", c.what.c_str());
      continue;
    }
    DemoRun run = start(out, scratch.path, {}, 0, c.asNobody ? nobody : std::vector<std::string>{});
    finish(run);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "kestrel-sim demo: cannot use \"" + out.string() +
                           "\" as the output folder: " + c.reason + "\n");
    EXPECT_EQ(run.out.find("launching"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(out / "app.log"));
  }
}

// Without its signals taken a stop could not end what it starts: it fails before the launch.
TEST_F(KestrelSimDemo, ItFailsWithTheReasonWhenItCannotTakeItsSignals) {
  Folder folder;
  Launch launch;
  launch.args = {"--out", (folder.path / "out").string()};
  launch.env = {std::string("LD_PRELOAD=") + STOP_AFTER_CALL_LIBRARY, preloadStops(),
                "KESTREL_FAIL_SIGNALFD=" + std::to_string(EMFILE)};
  DemoRun run = startWith(launch, folder.path);
  finish(run);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kestrel-sim demo: cannot take signals: Too many open files\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(folder.path / "out"));
}

TEST_F(KestrelSimDemo, HelpGoesToStdoutAndAnUnknownOptionIsNamed) {
  Folder scratch;
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    Launch launch;
    launch.args = {help};
    DemoRun run = startWith(launch, scratch.path);
    finish(run);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: kestrel-sim demo [--out DIR]\n")) << run.out;
    EXPECT_EQ(run.err, "");
  }
  Launch unknown;
  unknown.args = {"--x"};
  DemoRun run = startWith(unknown, scratch.path);
  finish(run);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "kestrel-sim demo: unknown option \"--x\"\nusage: kestrel-sim demo [--out DIR]\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace kestrel
