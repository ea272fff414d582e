/*
 * Tests that BroadcastService finds an app extension by its bundle identifier in a PlugIns folder,
 * runs its executable as a child process, allows one broadcast at a time, stops and reaps it, and
 * reports on stderr why a start failed or ended early. Each AppFolder test builds a fresh app
 * bundle in a temporary folder and writes extension Info.plist files and shell scripts into it.
 * The service gets a callback that returns the PlugIns path, and the scripts report back through
 * the marker file named in KESTREL_TEST_MARKER. The last tests check that the picker's button
 * hands taps to the current BroadcastStarter: first a recording fake, then the shared service.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/replaykit/BroadcastService.h"
#include "platform/replaykit/BroadcastStarter.h"
#include "platform/replaykit/SystemBroadcastPickerView.h"

namespace kestrel::replaykit {
namespace {

namespace fs = std::filesystem;
using foundation::Value;
using namespace std::chrono_literals;

// Writes the dictionary as an XML property list. A failed serialisation fails the test but returns
// only from this helper, so no file is written.
void writePlist(const fs::path& file, const Value::Dictionary& dict) {
  auto bytes = foundation::serializePropertyList(Value(dict), foundation::PropertyListFormat::xml);
  ASSERT_TRUE(bytes);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// The shebang lets the script be run directly as an executable, and mode 0755 makes it runnable;
// the "not executable" case later drops this to 0644.
void writeScript(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

// Yields an empty string while the file does not exist yet, which lets eventually() poll for a
// marker that a child process has still to write.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls up to 1000 times, 10 ms apart (about 10 seconds), then asks once more so the result
// reflects the final state.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// An app bundle in a temporary folder, with extensions in its PlugIns folder.
class AppFolder : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created folder's path. The app's
  // identifier is the one that the broadcast extension identifiers below extend. The marker path
  // goes into the environment, which started extensions inherit.
  void SetUp() override {
    char tmpl[] = "/tmp/kpickXXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
    app = root / "Kestrel.app";
    plugIns = app / "PlugIns";
    fs::create_directories(plugIns);
    writePlist(app / "Info.plist", {{"CFBundleIdentifier", "com.example.kestrel"}});
    ::setenv("KESTREL_TEST_MARKER", (root / "marker").c_str(), 1);
  }
  // Clears any main bundle path a test set, so it does not carry over into later tests; the
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    foundation::Bundle::setMainBundlePath(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // An extension bundle whose executable runs `script`.
  void addExtension(const std::string& folder, const std::string& id, const std::string& script,
                    bool named = true) {
    fs::path dir = plugIns / folder;
    fs::create_directories(dir);
    Value::Dictionary info{{"CFBundleIdentifier", id}};
    // Without CFBundleExecutable the script is named after the folder's stem, e.g. "Ends.appex"
    // gives "Ends".
    if (named) info["CFBundleExecutable"] = "run";
    writePlist(dir / "Info.plist", info);
    writeScript(dir / (named ? "run" : dir.stem().string()), script);
  }

  // root is the temporary folder, app the bundle inside it, and plugIns the folder that every
  // service here searches.
  fs::path root, app, plugIns;
};

// A script extension that runs until stopped. The service starts extensions with the stop
// signals blocked, for the host to take; the shell takes them through its trap, and ends with
// the status of a process ended by SIGTERM.
const std::string untilStopped = "trap 'exit 143' TERM INT; while :; do sleep 0.05; done";

// What this process (and the processes it starts meanwhile) writes on stderr while alive.
class StderrCapture {
 public:
  // stderr is flushed before fd 2 is redirected, so earlier buffered output still reaches the real
  // stream. Child processes inherit fd 2 and so write into the temporary file too.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Undoes the constructor in reverse: flush, point fd 2 back at the saved descriptor, then close
  // the copy and the file.
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // A copy would restore fd 2 and close the saved descriptor twice.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // pread reads from offset 0 without moving the file offset that fd 2 shares, so later writes
  // still append at the end. A read of zero or less ends the loop at end of file or on error.
  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buffer[512];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
  int saved_;
};

// Records what taps ask for instead of starting anything.
struct FakeStarter : BroadcastStarter {
  // Always reports success, so tests see only what a tap asked for.
  bool startBroadcast(const std::string& id) override {
    asked.push_back(id);
    return true;
  }
  std::vector<std::string> asked;
};

TEST_F(AppFolder, StartsTheMatchingExtensionWithTheAppsEnvironmentAndReapsIt) {
  ::setenv("KESTREL_DEVICE_ROOT", (root / "device").c_str(), 1);
  // A second extension under another identifier; the service must not pick it.
  addExtension("Other.appex", "com.example.other", "exit 9");
  addExtension("Broadcast.appex", "com.example.kestrel.broadcast",
               "echo \"$KESTREL_DEVICE_ROOT\" > \"$KESTREL_TEST_MARKER\"; " + untilStopped);
  BroadcastService service([this] { return std::optional<fs::path>(plugIns); });

  ASSERT_TRUE(service.startBroadcast("com.example.kestrel.broadcast"));
  auto pid = service.processId();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(service.isBroadcasting());
  // echo adds a newline. Matching content proves the matching extension ran with the app's
  // KESTREL_DEVICE_ROOT.
  ASSERT_TRUE(eventually([&] { return readFile(root / "marker") == (root / "device").string() + "\n"; }));
  // One broadcast at a time.
  EXPECT_FALSE(service.startBroadcast("com.example.kestrel.broadcast"));
  EXPECT_FALSE(service.startBroadcast("com.example.other"));
  // Refused starts are not counted.
  EXPECT_EQ(service.startCount(), 1);
  // No status within 50 ms means the extension is still running.
  EXPECT_EQ(service.waitUntilFinished(50ms), std::nullopt);

  EXPECT_TRUE(service.stopBroadcast());
  // The script's trap turns the stop signal into exit 143, i.e. 128 + SIGTERM.
  EXPECT_EQ(service.waitUntilFinished(20s), 128 + SIGTERM);
  EXPECT_FALSE(service.isBroadcasting());
  // Nothing is running any more, so there is nothing to stop.
  EXPECT_FALSE(service.stopBroadcast());
  // Reaped: no zombie left behind.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  // ECHILD shows the pid is no longer an unreaped child of this process.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(AppFolder, TheExtensionGetsOnlyStandardInputOutputAndError) {
  // A descriptor of the app's without close-on-exec still stays the app's.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  addExtension("Broadcast.appex", "com.example.kestrel.broadcast", untilStopped);
  BroadcastService service([this] { return std::optional<fs::path>(plugIns); });
  ASSERT_TRUE(service.startBroadcast("com.example.kestrel.broadcast"));
  const pid_t pid = *service.processId();
  struct stat mine {};
  ASSERT_EQ(::fstat(leaky[1], &mine), 0);
  // In /proc each pipe descriptor is a link named "pipe:[inode]", so a match would mean the child
  // inherited this pipe.
  const std::string pipeTarget = "pipe:[" + std::to_string(mine.st_ino) + "]";
  std::error_code ec;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++seen;
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), pipeTarget) << entry.path();
  }
  // If the fd folder cannot be read, the loop never runs and seen stays 0, failing this check.
  // Three is the standard input, output and error.
  EXPECT_GE(seen, 3);
  EXPECT_TRUE(service.stopBroadcast());
  EXPECT_EQ(service.waitUntilFinished(20s), 128 + SIGTERM);
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST_F(AppFolder, AnIdentifierThatNamesNoEmbeddedExtensionStartsNothing) {
  // The identifiers tried below differ from this one in case or by a trailing dot, are empty, or
  // name a folder without an Info.plist. The folder without Info.plist and the plain file must be
  // skipped as candidates.
  addExtension("Broadcast.appex", "com.example.Broadcast", "exit 0");
  fs::create_directories(plugIns / "NoInfo.appex");
  std::ofstream(plugIns / "file.txt") << "x";
  BroadcastService service([this] { return std::optional<fs::path>(plugIns); });
  for (const char* id : {"com.example.broadcast", "com.example.Broadcast.", "", "NoInfo"})
    EXPECT_FALSE(service.startBroadcast(id)) << id;
  EXPECT_EQ(service.startCount(), 0);
  EXPECT_EQ(service.waitUntilFinished(10ms), std::nullopt);  // none ever ran

  // A callback that gives no folder leaves nothing to search.
  BroadcastService noFolder([] { return std::optional<fs::path>(); });
  EXPECT_FALSE(noFolder.startBroadcast("com.example.Broadcast"));
}

TEST_F(AppFolder, AnExtensionEndingByItselfGivesItsStatusAndFreesTheService) {
  // No CFBundleExecutable: the bundle's folder name without its suffix.
  addExtension("Ends.appex", "com.example.ends", "exit 3", /*named=*/false);
  BroadcastService service([this] { return std::optional<fs::path>(plugIns); });
  ASSERT_TRUE(service.startBroadcast("com.example.ends"));
  EXPECT_EQ(service.waitUntilFinished(20s), 3);
  // A second start succeeds once the first extension has ended by itself.
  ASSERT_TRUE(service.startBroadcast("com.example.ends"));  // a second broadcast
  EXPECT_EQ(service.waitUntilFinished(20s), 3);
  EXPECT_EQ(service.startCount(), 2);
}

TEST_F(AppFolder, SaysWhyNoBroadcastBeganWhenTheExtensionCannotStartOrEndsFirst) {
  ::setenv("KESTREL_DEVICE_ROOT", (root / "device").c_str(), 1);
  const std::string group = "group.com.example.kestrel";
  const fs::path marker = root / "marker";
  // The test announces the broadcast for the extension, then lets it end.
  const std::string announcedThenEnds =
      "while [ ! -e \"$KESTREL_TEST_MARKER\" ]; do sleep 0.01; done; exit 3";
  // How the "run" file is set up: a script, a script without the execute bit, or no file.
  enum class Executable { script, notExecutable, missing };
  struct Case {
    const char* what;
    Executable executable;
    std::string script;
    bool withGroup;
    bool announced;
    // When status is empty, startBroadcast must return false.
    std::optional<int> status;  // none: the start fails
    std::string line;           // what stderr gets ("" for nothing)
  };
  // Every case writes its executable as "run", so the expected messages quote this path.
  const fs::path run = plugIns / "Broadcast.appex" / "run";
  const Case cases[] = {
      {"not executable", Executable::notExecutable, "exit 0", false, false, std::nullopt,
       "BroadcastService: cannot start " + run.string() + ": Permission denied\n"},
      {"missing", Executable::missing, "", false, false, std::nullopt,
       "BroadcastService: cannot start " + run.string() + ": No such file or directory\n"},
      {"exits at once", Executable::script, "exit 70", false, false, 70,
       "BroadcastService: run exited with status 70 before the broadcast started\n"},
      {"killed at once", Executable::script, "kill -9 $$", false, false, 128 + SIGKILL,
       "BroadcastService: run was killed by signal 9 before the broadcast started\n"},
      {"ends without announcing", Executable::script, "exit 3", true, false, 3,
       "BroadcastService: run exited with status 3 before the broadcast started\n"},
      {"ends after announcing", Executable::script, announcedThenEnds, true, true, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left behind, including its marker.
    fs::remove_all(plugIns / "Broadcast.appex");
    fs::remove(marker);
    addExtension("Broadcast.appex", "com.example.kestrel.broadcast", c.script);
    // Rewrites Info.plist to add RTCAppGroupIdentifier, which names the group whose
    // ".broadcast.started" notification marks the broadcast as begun.
    if (c.withGroup) {
      writePlist(plugIns / "Broadcast.appex" / "Info.plist",
                 {{"CFBundleIdentifier", "com.example.kestrel.broadcast"},
                  {"CFBundleExecutable", "run"},
                  {"RTCAppGroupIdentifier", group}});
    }
    // Without the execute bit, the start fails with EACCES, "Permission denied".
    if (c.executable == Executable::notExecutable) ::chmod(run.c_str(), 0644);
    // With no file, the start fails with ENOENT, "No such file or directory".
    if (c.executable == Executable::missing) fs::remove(run);
    BroadcastService service([this] { return std::optional<fs::path>(plugIns); });

    // Capture begins just before the start, so the text holds only this case's messages.
    StderrCapture captured;
    EXPECT_EQ(service.startBroadcast("com.example.kestrel.broadcast"), c.status.has_value());
    if (c.announced) {
      // The notification is posted before the marker is written. announcedThenEnds waits for the
      // marker, so the start is announced before the extension exits with 3, and no message is
      // expected.
      foundation::DarwinNotificationCenter::shared().postNotification(group + ".broadcast.started");
      std::ofstream(marker) << "announced";
    }
    // Waiting lets the service write its "before the broadcast started" message before the capture
    // is read.
    if (c.status) {
      EXPECT_EQ(service.waitUntilFinished(20s), c.status);
    }
    EXPECT_EQ(captured.text(), c.line);
  }
}

TEST_F(AppFolder, DestroyingAServiceStopsItsRunningExtension) {
  addExtension("Long.appex", "com.example.long", untilStopped);
  pid_t pid = 0;
  {
    BroadcastService service([this] { return std::optional<fs::path>(plugIns); });
    ASSERT_TRUE(service.startBroadcast("com.example.long"));
    pid = *service.processId();
  }
  // kill with signal 0 still succeeds for a zombie, so -1 shows the process ended and was reaped
  // when the service was destroyed.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
}

TEST(SystemBroadcastPickerView, HoldsOneButtonWhoseTapAsksForThePreferredExtension) {
  auto fake = std::make_shared<FakeStarter>();
  // setBroadcastStarter returns the starter it replaced.
  auto previous = setBroadcastStarter(fake);
  EXPECT_EQ(previous, nullptr);  // the real service was current
  EXPECT_EQ(currentBroadcastStarter(), fake);

  // The picker may sit off screen, while its button fills the picker's bounds from origin 0, 0.
  auto picker = SystemBroadcastPickerView::create(uikit::makeRect(-200, -200, 44, 44));
  EXPECT_EQ(picker->frame(), uikit::makeRect(-200, -200, 44, 44));
  EXPECT_EQ(picker->preferredExtension(), std::nullopt);
  EXPECT_TRUE(picker->showsMicrophoneButton());
  ASSERT_EQ(picker->subviews().size(), 1u);
  auto button = std::dynamic_pointer_cast<uikit::Button>(picker->subviews()[0]);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->frame(), uikit::makeRect(0, 0, 44, 44));

  // With no preferred extension, a tap is counted but nothing is started.
  button->sendActionsForControlEvents(uikit::controlEventTouchUpInside);  // nothing preferred
  EXPECT_TRUE(fake->asked.empty());
  EXPECT_EQ(picker->tapCount(), 1);

  picker->setPreferredExtension("com.example.ext");
  button->sendActionsForControlEvents(uikit::controlEventTouchDown);  // not a tap
  button->sendActionsForControlEvents(uikit::controlEventTouchUpInside);
  EXPECT_EQ(fake->asked, std::vector<std::string>{"com.example.ext"});
  // Only touch-up-inside counts as a tap: touch-down left the count at 1 before this tap made 2.
  EXPECT_EQ(picker->tapCount(), 2);

  // The test still holds the button, and the button does not keep the picker alive.
  picker.reset();  // a tap on a button whose picker is gone does nothing
  button->sendActionsForControlEvents(uikit::controlEventTouchUpInside);
  EXPECT_EQ(fake->asked.size(), 1u);
  // Passing nullptr puts the default back and hands back the fake.
  EXPECT_EQ(setBroadcastStarter(nullptr), fake);
}

TEST_F(AppFolder, ThePickersButtonStartsTheExtensionOfTheMainBundleThroughTheSharedService) {
  addExtension("KestrelBroadcast.appex", "com.example.kestrel.broadcast",
               "echo started > \"$KESTREL_TEST_MARKER\"; exit 0");
  // The shared service looks for extensions in the main bundle, so it is pointed at the test app.
  foundation::Bundle::setMainBundlePath(app);
  auto picker = SystemBroadcastPickerView::create(uikit::makeRect(0, 0, 44, 44));
  picker->setPreferredExtension("com.example.kestrel.broadcast");
  auto& service = BroadcastService::shared();
  // The shared service lives across tests, so its count is compared with its value before the tap.
  int before = service.startCount();
  std::dynamic_pointer_cast<uikit::Button>(picker->subviews()[0])
      ->sendActionsForControlEvents(uikit::controlEventTouchUpInside);
  EXPECT_EQ(service.startCount(), before + 1);
  EXPECT_EQ(service.waitUntilFinished(20s), 0);
  EXPECT_EQ(readFile(root / "marker"), "started\n");
}

}  // namespace
}  // namespace kestrel::replaykit
