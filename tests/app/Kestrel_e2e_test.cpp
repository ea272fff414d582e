// The Kestrel executable and `kestrel-sim demo`, as separate processes on fresh device roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BuildFolders.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path buildDir() { return kestrel::testing::buildFolder(); }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = "/tmp/kestrel-e2e-XXXXXX";  // short: sockets live below it
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status = -1;
  std::string out, err;
};

// A program started by start(): its process (the leader of a process group of its own) and
// where its output goes.
struct Started {
  pid_t pid = -1;
  fs::path out, err;
};

// Starts a program with extra environment variables (and without the named ones), its output in
// files in `scratch`, with only standard input, output and error passed on.
Started start(const std::vector<std::string>& argv, const std::vector<std::string>& setEnv,
              const fs::path& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    bool replaced = false;
    for (const auto& s : setEnv)
      replaced = replaced || v.substr(0, v.find('=') + 1) == s.substr(0, s.find('=') + 1);
    if (!replaced && !v.starts_with("KESTREL_UPDATE_BUNDLE=") &&
        !v.starts_with("KESTREL_MAIN_BUNDLE="))
      env.push_back(v);
  }
  for (const auto& s : setEnv) env.push_back(s);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  Started started{-1, scratch / "stdout.txt", scratch / "stderr.txt"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The program starts with no descriptor of the test runner's: what it holds, it opened.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc == 0) started.pid = pid;
  return started;
}

// Waits for a started program to end, at most `limit` (then kills its group); its status and
// output.
Result finish(const Started& started, const std::string& name, std::chrono::seconds limit) {
  Result r;
  if (started.pid < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(started.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-started.pid, SIGKILL);
      waitpid(started.pid, &status, 0);
      ADD_FAILURE() << name << " did not finish in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readAll(started.out);
  r.err = readAll(started.err);
  return r;
}

// Runs a program with extra environment variables (and without the named ones), at most `limit`.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& setEnv,
           const fs::path& scratch, std::chrono::seconds limit = std::chrono::seconds(90)) {
  return finish(start(argv, setEnv, scratch), argv[0], limit);
}

// The number after "key": in the summary, or -1.
double jsonNumber(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  auto at = json.find(marker);
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const char* start = json.c_str() + at + marker.size();
  double v = std::strtod(start, &end);
  return end == start ? -1 : v;
}

TEST(KestrelDemo, RunsTheWholeFlowOnAFreshDevice) {
  TempDir scratch;
  const fs::path out = scratch.path / "out";
  Result r = run({(buildDir() / "tools/kestrel-sim").string(), "demo", "--out", out.string()}, {},
                 scratch.path);
  ASSERT_EQ(r.status, 0) << r.out << r.err << readAll(out / "app.log");
  EXPECT_NE(r.out.find("flow completed"), std::string::npos) << r.out;

  const std::string summary = readAll(out / "summary.json");
  EXPECT_NE(summary.find("\"ok\": true"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"isSupported\": true"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"events\": [\"onBroadcastStarted\", \"onBroadcastStopped\"]"),
            std::string::npos)
      << summary;
  EXPECT_GT(jsonNumber(summary, "framesReceived"), 0) << summary;
  EXPECT_GT(jsonNumber(summary, "blocksFiltered"), 0) << summary;
  EXPECT_EQ(jsonNumber(summary, "blocksFiltered"), jsonNumber(summary, "blocks")) << summary;
  const double fps = jsonNumber(summary, "framesPerSecond");
  EXPECT_GT(fps, 0.0) << summary;
  EXPECT_LE(fps, 21.0) << summary;  // the extension sends frames at least 50 ms apart

  const std::string jpeg = readAll(out / "last-frame.jpg");
  ASSERT_GT(jpeg.size(), 1000u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  EXPECT_GT(fs::file_size(out / "radio.wav"), 44u);
}

// The app's own Info.plist cut short, as a bad copy or an interrupted build leaves it.
std::string cutInfoPlist() {
  const std::string info = readAll(buildDir() / "Kestrel.app/Info.plist");
  EXPECT_GT(info.size(), 300u);
  return info.substr(0, 300);
}

TEST(KestrelDemo, EndsAtOnceWithTheReasonWhenTheAppCannotLaunch) {
  TempDir scratch;
  const fs::path app = scratch.path / "Kestrel.app";
  fs::create_directories(app);
  fs::copy_file(buildDir() / "Kestrel.app/Kestrel", app / "Kestrel");
  std::ofstream(app / "Info.plist") << cutInfoPlist();
  const fs::path out = scratch.path / "out";
  // Well within the demo's 50 seconds for the app: it must not wait for an app that has ended.
  Result r = run({(buildDir() / "tools/kestrel-sim").string(), "demo", "--out", out.string()},
                 {"KESTREL_APP_BUNDLE=" + app.string()}, scratch.path, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kestrel-sim demo: flow not completed: the app ended with status 70: "
                       "UIApplicationMain: cannot launch: " +
                       (app / "Info.plist").string() +
                       ": truncated XML property list (it ends before </plist>)\n"),
            std::string::npos)
      << r.err;
}

struct AppProcess : ::testing::Test {
  TempDir scratch;
  fs::path app = buildDir() / "Kestrel.app/Kestrel";

  fs::path bundle(const std::string& text) {
    fs::path p = scratch.path / "update.jsbundle";
    std::ofstream(p) << text;
    return p;
  }
  Result launch(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), app.string());
    env.push_back("KESTREL_DEVICE_ROOT=" + (scratch.path / "device").string());
    return run(args, env, scratch.path, std::chrono::seconds(60));
  }
};

TEST_F(AppProcess, RoutesURLsAndUserActivitiesFromTheCommandLine) {
  // The update component's bundle runs instead of the app's own.
  fs::path update = bundle(R"(register main
listen Linking.url
wait first = Linking.url within 20s
wait second = Linking.url within 20s
print "link" $first.url
print "link" $second.url
exit 0
)");
  Result r = launch(
      {"--open-url", "kestrel://room/1", "--user-activity", "NSUserActivityTypeBrowsingWeb",
       "--webpage-url", "https://kestrel.example/j", "--user-activity", "com.kestrel.handoff"},
      {"KESTREL_UPDATE_BUNDLE=" + update.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "link kestrel://room/1\nlink https://kestrel.example/j\n");
  EXPECT_NE(r.err.find("Kestrel: open URL kestrel://room/1: handled by the linking handler"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Kestrel: user activity NSUserActivityTypeBrowsingWeb: handled"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Kestrel: user activity com.kestrel.handoff: not handled"),
            std::string::npos)
      << r.err;
}

TEST_F(AppProcess, AMalformedBundleIsAClearErrorAndStartsNothing) {
  fs::path update = bundle("register main\nprint \"never\"\nfrobnicate 3\n");
  Result r = launch({}, {"KESTREL_UPDATE_BUNDLE=" + update.string()});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(update.string() + ":3: unknown step \"frobnicate\""), std::string::npos)
      << r.err;
}

TEST_F(AppProcess, ABundleForAnotherModuleNameRunsNothing) {
  fs::path update = bundle("register other\nprint \"never\"\n");
  Result r = launch({}, {"KESTREL_UPDATE_BUNDLE=" + update.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the bundle registers no module named \"main\""), std::string::npos)
      << r.err;
}

TEST_F(AppProcess, WithoutABundleTheHostSaysSoAndStartsNothing) {
  // An app folder with the app's configuration but no main.jsbundle.
  fs::path folder = scratch.path / "Bare.app";
  fs::create_directories(folder);
  fs::copy_file(buildDir() / "Kestrel.app/Info.plist", folder / "Info.plist");
  Result r = launch({}, {"KESTREL_MAIN_BUNDLE=" + folder.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no bundle to run"), std::string::npos) << r.err;
}

// What /proc shows of a process's descriptors.
std::vector<int> descriptorsOf(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.push_back(std::stoi(entry.path().filename().string()));
  return fds;
}

std::string targetOf(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
      .string();
}

bool closesOnExec(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("flags:"))
      return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
  return false;
}

// The inode of the socket listening at `path`, from the kernel's table of local sockets; 0 when
// none listens there.
unsigned long listeningSocketInode(const fs::path& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // Num RefCount Protocol Flags Type St Inode Path
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound;
    if (bound == path.string() && (std::stoul(flags, nullptr, 16) & 0x10000) != 0)  // accepting
      return std::stoul(inode);
  }
  return 0;
}

// The children of `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readAll(entry.path() / "stat");
    const auto afterName = stat.rfind(')');
    if (afterName == std::string::npos) continue;
    std::istringstream fields(stat.substr(afterName + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

// Whether two descriptors of two processes are one open file: kcmp where the kernel allows it
// (exact, also for eventfds and epoll sets, which share one anonymous inode), else the same
// file or socket inode.
bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB) {
  const long r = ::syscall(SYS_kcmp, a, b, KCMP_FILE, fdA, fdB);
  if (r >= 0) return r == 0;
  const std::string target = targetOf(a, fdA);
  if (target.starts_with("anon_inode:")) return false;
  struct stat x {};
  struct stat y {};
  return ::stat(("/proc/" + std::to_string(a) + "/fd/" + std::to_string(fdA)).c_str(), &x) == 0 &&
         ::stat(("/proc/" + std::to_string(b) + "/fd/" + std::to_string(fdB)).c_str(), &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

TEST_F(AppProcess, TheExtensionItStartsHoldsNoDescriptorOfTheAppsButTheStandardThree) {
  // The capturer listens before the picker starts the extension, so the listener exists when
  // the app spawns it; the broadcast runs until the test stops it.
  fs::path update = bundle(R"(register main
capture screen
listen ScreenBroadcast.onBroadcastStarted
listen ScreenBroadcast.onBroadcastStopped
await shown = ScreenBroadcast.showPicker() within 10s
expect $shown
wait ScreenBroadcast.onBroadcastStarted within 20s
frames screen 1 within 30s
print "streaming"
wait ScreenBroadcast.onBroadcastStopped within 120s
exit 0
)");
  const fs::path device = scratch.path / "device";
  Started launched =
      start({app.string()},
            {"KESTREL_UPDATE_BUNDLE=" + update.string(), "KESTREL_DEVICE_ROOT=" + device.string()},
            scratch.path);
  ASSERT_GT(launched.pid, 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readAll(launched.out).find("streaming\n") == std::string::npos) {
    int status = 0;
    if (waitpid(launched.pid, &status, WNOHANG) == launched.pid ||
        std::chrono::steady_clock::now() > limit) {
      kill(-launched.pid, SIGKILL);
      FAIL() << "no frames: " << readAll(launched.out) << readAll(launched.err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto children = childrenOf(launched.pid);
  ASSERT_EQ(children.size(), 1u);
  const pid_t extension = children[0];

  // The app holds the capturer's listener; every descriptor it opened is close-on-exec.
  const unsigned long listener =
      listeningSocketInode(device / "AppGroups/group.com.kestrel.app/rtc_SSFD");
  ASSERT_NE(listener, 0u);
  const std::string listenerTarget = "socket:[" + std::to_string(listener) + "]";
  bool appHoldsListener = false;
  const auto appFds = descriptorsOf(launched.pid);
  for (int fd : appFds) {
    if (fd <= 2) continue;
    appHoldsListener = appHoldsListener || targetOf(launched.pid, fd) == listenerTarget;
    EXPECT_TRUE(closesOnExec(launched.pid, fd))
        << "app fd " << fd << " -> " << targetOf(launched.pid, fd);
  }
  EXPECT_TRUE(appHoldsListener);

  // The extension holds none of them: beyond 0, 1 and 2, only descriptors of its own.
  const auto extensionFds = descriptorsOf(extension);
  EXPECT_GT(extensionFds.size(), 3u);  // its own socket, notification and run-loop descriptors
  for (int fd : extensionFds) {
    if (fd <= 2) continue;
    const std::string target = targetOf(extension, fd);
    EXPECT_NE(target, listenerTarget) << "extension fd " << fd;
    for (int appFd : appFds)
      EXPECT_FALSE(sameOpenFile(extension, fd, launched.pid, appFd))
          << "extension fd " << fd << " (" << target << ") is the app's fd " << appFd;
  }

  // The user stops the broadcast; the app sees it end and exits.
  ASSERT_EQ(kill(extension, SIGTERM), 0);
  Result r = finish(launched, "Kestrel", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST_F(AppProcess, AMalformedInfoPlistRefusesTheLaunchWithItsPathAndReason) {
  const fs::path bundleDir = scratch.path / "bundle";
  fs::create_directories(bundleDir);
  std::ofstream(bundleDir / "Info.plist") << cutInfoPlist();
  Result r = launch({}, {"KESTREL_MAIN_BUNDLE=" + bundleDir.string()});
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "UIApplicationMain: cannot launch: " + (bundleDir / "Info.plist").string() +
                       ": truncated XML property list (it ends before </plist>)\n");
}
