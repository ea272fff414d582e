// kestrel-sim demo as a process: a stop signal at any moment ends the app and its extension and
// leaves nothing running or writing; its results are whole or absent on a full disk; a bad output
// folder is refused before the app is launched. Cases of a table run side by side, each on its
// own output folder (the processes of a run are found by the KESTREL_DEMO_OUT they carry).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/coremedia/PixelBuffer.h"
#include "platform/foundation/PropertyList.h"
#include "platform/rtc/JpegDecoder.h"
#include "platform/rtc/WavFile.h"
#include "tests/support/BuildFolders.h"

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

struct DemoRun {
  pid_t pid = -1;
  fs::path scratch;  // its stdout and stderr
  int status = -1;   // the exit status, -1 when a signal ended it
  int signal = 0;
  std::string out, err;
};

// Starts `kestrel-sim demo ARGS` with `env` added, `ignored` (if any) ignored, behind `prefix` (a
// program that runs the rest, such as setpriv).
DemoRun startWith(const std::vector<std::string>& demoArgs, const fs::path& scratch,
              std::vector<std::string> env, int ignored = 0,
              std::vector<std::string> prefix = {}) {
  DemoRun run;
  run.scratch = scratch;
  std::vector<std::string> args = prefix;
  args.push_back((testing::buildFolder() / "tools/kestrel-sim").string());
  args.push_back("demo");
  args.insert(args.end(), demoArgs.begin(), demoArgs.end());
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
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (ignored) ::signal(ignored, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return run;
}

DemoRun start(const fs::path& out, const fs::path& scratch, std::vector<std::string> env,
          int ignored = 0, std::vector<std::string> prefix = {}) {
  return startWith({"--out", out.string()}, scratch, std::move(env), ignored, std::move(prefix));
}

void finish(DemoRun& run) {
  int raw = 0;
  while (::waitpid(run.pid, &raw, 0) < 0 && errno == EINTR) {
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

// ---- A stop at any moment ------------------------------------------------------------------

enum class Moment { beforeLaunch, duringFlow, whileWritingResults };

struct StopCase {
  Moment moment;
  int signal;        // sent to kestrel-sim
  int ignored = 0;   // a signal kestrel-sim starts ignoring
  std::string what;
  // filled in by the run
  Folder folder;
  DemoRun run;
  std::size_t processesBeforeStop = 0;
  std::function<void(const std::vector<pid_t>&)> beforeStop;  // sees the run's processes
  std::string deviceRoot;
};

void runStopCase(StopCase& c) {
  const fs::path out = c.folder.path / "out";
  std::vector<std::string> env;
  if (c.moment != Moment::duringFlow) {
    env = {std::string("LD_PRELOAD=") + STOP_AFTER_CALL_LIBRARY, preloadStops(),
           "KESTREL_STOP_SIGNAL=" + std::to_string(c.signal),
           std::string("KESTREL_STOP_AFTER=") +
               (c.moment == Moment::beforeLaunch ? "mkdtemp" : "linkat"),
           "KESTREL_STOP_OUT=" + (out / "summary.json").string()};
  }
  c.run = start(out, c.folder.path, env, c.ignored);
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
    ::kill(c.run.pid, c.signal);
  }
  finish(c.run);
  c.deviceRoot = c.moment == Moment::beforeLaunch
                     ? between(c.run.err, "stop_after_call: made ", '\n')
                     : between(c.run.out, "on a fresh device (", ')');
}

TEST(KestrelSimDemo, AStopAtAnyMomentEndsTheAppAndItsExtensionAndLeavesNothing) {
  std::vector<std::unique_ptr<StopCase>> cases;
  const std::pair<Moment, const char*> moments[] = {
      {Moment::beforeLaunch, "before the launch"},
      {Moment::duringFlow, "during the flow"},
      {Moment::whileWritingResults, "while the results are written"}};
  for (const auto& [moment, name] : moments)
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      auto c = std::make_unique<StopCase>();
      c->moment = moment;
      c->signal = signal;
      c->what = std::string(sigabbrev_np(signal)) + " " + name;
      cases.push_back(std::move(c));
    }
  std::vector<std::thread> threads;
  for (auto& c : cases) threads.emplace_back(runStopCase, std::ref(*c));
  for (auto& t : threads) t.join();

  std::vector<std::map<std::string, std::pair<std::uintmax_t, std::int64_t>>> before;
  for (auto& c : cases) {
    SCOPED_TRACE(c->what);
    const fs::path out = c->folder.path / "out";
    EXPECT_EQ(c->run.signal, c->signal) << c->run.out << c->run.err;
    EXPECT_EQ(linesWith(c->run.err, "kestrel-sim demo: stopped by SIG" +
                                        std::string(sigabbrev_np(c->signal))),
              1u)
        << c->run.err;
    EXPECT_EQ(linesWith(c->run.err, "stopped"), 1u) << c->run.err;
    if (c->moment == Moment::duringFlow) {
      EXPECT_GE(c->processesBeforeStop, 2u);
    }
    if (c->moment == Moment::beforeLaunch) {
      EXPECT_FALSE(fs::exists(out / "app.log"));
    }
    EXPECT_TRUE(processesWith(demoEntry(out)).empty());
    ASSERT_FALSE(c->deviceRoot.empty()) << c->run.out << c->run.err;
    EXPECT_FALSE(fs::exists(c->deviceRoot));
    before.push_back(snapshot(out));
  }
  // Longer than the grace a stopped app gets: whatever outlived kestrel-sim would write by now.
  std::this_thread::sleep_for(4s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]->what);
    EXPECT_EQ(snapshot(cases[i]->folder.path / "out"), before[i]);
  }
}

TEST(KestrelSimDemo, AStopThatWasIgnoredAtTheStartStaysIgnored) {
  StopCase c;
  c.moment = Moment::duringFlow;
  c.signal = SIGHUP;
  c.ignored = SIGHUP;  // as under nohup
  runStopCase(c);
  EXPECT_EQ(c.run.status, 0) << c.run.out << c.run.err;
  EXPECT_NE(c.run.out.find("flow completed"), std::string::npos) << c.run.out;
  EXPECT_EQ(linesWith(c.run.err, "stopped"), 0u) << c.run.err;
}

TEST(KestrelSimDemo, KilledItselfItsAppAndExtensionEndToo) {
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

// ---- Results whole or absent on a full disk ---------------------------------------------------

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

struct DiskCase {
  std::string size;
  Folder folder;
  bool mounted = false;
  DemoRun run;
};

TEST(KestrelSimDemo, ResultsAreWholeOrAbsentOnAFullDisk) {
  // From too small for the voice to room for everything, with steps where each result fills it.
  const char* sizes[] = {"64k",  "200k", "340k", "352k", "360k", "364k",
                         "368k", "372k", "376k", "384k", "1m"};
  std::vector<std::unique_ptr<DiskCase>> cases;
  for (const char* size : sizes) {
    auto c = std::make_unique<DiskCase>();
    c->size = size;
    const std::string options = "size=" + c->size;
    c->mounted = ::mount("tmpfs", c->folder.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!c->mounted && cases.empty())
      GTEST_SKIP() << "cannot mount a small filesystem here: " << std::strerror(errno);
    ASSERT_TRUE(c->mounted) << std::strerror(errno);
    cases.push_back(std::move(c));
  }
  std::vector<std::thread> threads;
  for (auto& c : cases)
    threads.emplace_back([&c] {
      Folder scratch;
      c->run = start(c->folder.path / "out", scratch.path, {});
      finish(c->run);
    });
  for (auto& t : threads) t.join();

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
    }
    ::umount2(c->folder.path.c_str(), MNT_DETACH);
  }
  EXPECT_TRUE(someCompleted);
  EXPECT_TRUE(someFailed);
}

// The file size limit, with SIGXFSZ at its default as from any shell, is met by kestrel-sim, the
// app and the extension as a failed write: the demo fails with the reason and leaves no partial
// result, instead of a process being killed by the signal. Limits from below the smallest result
// to room for them all, one byte short of the voice among them.
TEST(KestrelSimDemo, TheFileSizeLimitFailsTheDemoWithItsReason) {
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
  std::vector<std::thread> threads;
  for (auto& c : cases)
    threads.emplace_back([&c] {
      Folder scratch;
      c->run = start(c->folder.path / "out", scratch.path, {}, 0,
                     {"/usr/bin/prlimit", "--fsize=" + std::to_string(c->limit)});
      finish(c->run);
    });
  for (auto& t : threads) t.join();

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
    // The voice is the first result written and the largest; where not even the summary fits,
    // its failure is the one named.
    const std::string first = c->limit < 1000 ? "summary.json" : "radio.wav";
    EXPECT_NE(line.find("cannot write \"" + (out / first).string() + "\": File too large"),
              std::string::npos)
        << line;
    EXPECT_EQ(c->run.out.find("flow completed"), std::string::npos) << c->run.out;
  }
}

// ---- A bad output folder ------------------------------------------------------------------------

TEST(KestrelSimDemo, ABadOutputFolderIsRefusedWithTheReasonBeforeTheLaunch) {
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
         ::mount("tmpfs", (f / "ro").c_str(), "tmpfs", MS_RDONLY, "size=64k");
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
    struct stat st {};
    if (c.mount && (::stat(out.c_str(), &st) != 0 || ::access(out.c_str(), W_OK) == 0)) {
      std::printf("skipped \"%s\": cannot mount a read-only filesystem here\n", c.what.c_str());
      continue;
    }
    DemoRun run = start(out, scratch.path, {}, 0, c.asNobody ? nobody : std::vector<std::string>{});
    finish(run);
    if (c.mount) ::umount2(out.c_str(), MNT_DETACH);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "kestrel-sim demo: cannot use \"" + out.string() +
                           "\" as the output folder: " + c.reason + "\n");
    EXPECT_EQ(run.out.find("launching"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(out / "app.log"));
  }
}

TEST(KestrelSimDemo, HelpGoesToStdoutAndAnUnknownOptionIsNamed) {
  Folder scratch;
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    DemoRun run = startWith({help}, scratch.path, {});
    finish(run);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: kestrel-sim demo [--out DIR]\n")) << run.out;
    EXPECT_EQ(run.err, "");
  }
  DemoRun run = startWith({"--x"}, scratch.path, {});
  finish(run);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "kestrel-sim demo: unknown option \"--x\"\nusage: kestrel-sim demo [--out DIR]\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace kestrel
