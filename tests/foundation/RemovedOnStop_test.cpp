// RemovedOnStop and the hold on stops in child processes of their own: the handlers are
// process-wide and installed once.
#include "platform/foundation/RemovedOnStop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/bundle/TempDir.h"

namespace kestrel::foundation {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a child reports through its exit code when no signal ended it.
enum ChildCode : int {
  kSurvived = 0,  // the signal came and the process went on
  kCaught,        // ... and the process's own handler took it
  kNotHeld,       // a hold the scenario counts on was refused
  kHeldOverLimit,
  kMoveLostHold,
  kSetupFailed,
  kThrew,
  kStoppedWhileHeld,  // a held file was removed while stops were held
};

const char* nameOf(int code) {
  switch (code) {
    case kSurvived:
      return "survived";
    case kCaught:
      return "caught by its own handler";
    case kNotHeld:
      return "a hold was refused";
    case kHeldOverLimit:
      return "held past the limit";
    case kMoveLostHold:
      return "a move lost or kept the wrong hold";
    case kSetupFailed:
      return "setup failed";
    case kThrew:
      return "threw";
    case kStoppedWhileHeld:
      return "a stop was carried out while held";
  }
  return "?";
}

// How a child ended, readable in a failure message.
std::string ending(int status) {
  if (WIFSIGNALED(status)) return "ended by " + std::string(sigabbrev_np(WTERMSIG(status)));
  if (WIFEXITED(status)) return std::string("exited: ") + nameOf(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}
std::string endedBy(int signal) { return "ended by " + std::string(sigabbrev_np(signal)); }
std::string exited(ChildCode code) { return std::string("exited: ") + nameOf(code); }

// How a stopped child should end: by the signal, going on, or in a handler of its own.
enum class Ends { kBySignal, kSurviving, kInOwnHandler };
std::string expectedEnding(Ends ends, int signal) {
  switch (ends) {
    case Ends::kBySignal:
      return endedBy(signal);
    case Ends::kSurviving:
      return exited(kSurvived);
    case Ends::kInOwnHandler:
      return exited(kCaught);
  }
  return "?";
}

// Runs the scenario in a fresh child and answers its wait status: the handlers are process-wide
// and installed by the first hold only, so every scenario needs a process of its own. The child
// never returns into the test framework; it ends by a signal or by _exit.
template <typename Scenario>
int inChild(Scenario scenario) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = kThrew;
    try {
      const rlimit noCore{0, 0};  // SIGQUIT dumps core by default
      code = ::setrlimit(RLIMIT_CORE, &noCore) == 0 ? scenario() : kSetupFailed;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return status;
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

enum class Before { kDefault, kIgnored, kOwnHandler, kOwnInfoHandler };

volatile sig_atomic_t caught = 0;
void ownHandler(int signal) { caught = signal; }
void ownInfoHandler(int signal, siginfo_t*, void*) { caught = signal; }

bool set(int signal, Before before) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  switch (before) {
    case Before::kDefault:
      action.sa_handler = SIG_DFL;
      break;
    case Before::kIgnored:
      action.sa_handler = SIG_IGN;
      break;
    case Before::kOwnHandler:
      action.sa_handler = ownHandler;
      break;
    case Before::kOwnInfoHandler:
      action.sa_sigaction = ownInfoHandler;
      action.sa_flags = SA_SIGINFO;
      break;
  }
  return ::sigaction(signal, &action, nullptr) == 0;
}

// In the child, before its first hold: the stop signals as a freshly started program has them,
// whatever the test run inherited (nohup ignores SIGHUP), then the scenario's own choices.
bool startWith(const std::vector<std::pair<int, Before>>& before) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : kStopSignals) {
    sigaddset(&stops, signal);
    if (!set(signal, Before::kDefault)) return false;
  }
  if (::sigprocmask(SIG_UNBLOCK, &stops, nullptr) != 0) return false;
  for (const auto& [signal, disposition] : before)
    if (!set(signal, disposition)) return false;
  return true;
}

// A fresh folder, named to the holder by a descriptor.
struct Folder {
  testing::TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Folder() { EXPECT_GE(fd, 0) << dir.path() << ": " << std::strerror(errno); }
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  void create(const std::string& name) const {
    const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0) << name << ": " << std::strerror(errno);
    if (file >= 0) ::close(file);
  }
  bool has(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
};

TEST(RemovedOnStop, EachStopSignalRemovesHeldFilesAndEndsByThatSignal) {
  for (int signal : kStopSignals) {
    SCOPED_TRACE(sigabbrev_np(signal));
    Folder folder, working;
    folder.create("held");
    folder.create("released");
    working.create("held");  // same name, other folder: only the named folder's goes
    working.create("here");
    const int status = inChild([&] {
      if (!startWith({}) || ::fchdir(working.fd) != 0) return kSetupFailed;
      RemovedOnStop held(folder.fd, "held");
      RemovedOnStop here("here");  // the working folder
      {
        RemovedOnStop released(folder.fd, "released");
        if (!released.held()) return kNotHeld;
      }
      if (!held.held() || !here.held()) return kNotHeld;
      ::raise(signal);
      return kSurvived;
    });
    EXPECT_EQ(ending(status), endedBy(signal));
    EXPECT_FALSE(folder.has("held"));
    EXPECT_TRUE(folder.has("released"));
    EXPECT_TRUE(working.has("held"));
    EXPECT_FALSE(working.has("here"));
  }
}

TEST(RemovedOnStop, LeavesAStopSignalTheProcessIgnoresOrHandles) {
  struct Case {
    const char* what;
    int raised;
    std::vector<std::pair<int, Before>> before;  // chosen before the first hold
    Ends ends;
  };
  const Case cases[] = {
      {"SIGHUP ignored, as under nohup", SIGHUP, {{SIGHUP, Before::kIgnored}}, Ends::kSurviving},
      {"SIGINT ignored", SIGINT, {{SIGINT, Before::kIgnored}}, Ends::kSurviving},
      {"own SIGTERM handler", SIGTERM, {{SIGTERM, Before::kOwnHandler}}, Ends::kInOwnHandler},
      {"own SIGQUIT handler taking siginfo",
       SIGQUIT,
       {{SIGQUIT, Before::kOwnInfoHandler}},
       Ends::kInOwnHandler},
      {"own SIGHUP handler, SIGINT ignored",
       SIGHUP,
       {{SIGINT, Before::kIgnored}, {SIGHUP, Before::kOwnHandler}},
       Ends::kInOwnHandler},
      // What the process chose for the others does not keep one left at the default from
      // removing, wherever it comes in the list.
      {"SIGQUIT left default, SIGINT ignored, SIGTERM handled",
       SIGQUIT,
       {{SIGINT, Before::kIgnored}, {SIGTERM, Before::kOwnHandler}},
       Ends::kBySignal},
      {"SIGHUP left default, SIGINT handled, SIGTERM ignored",
       SIGHUP,
       {{SIGINT, Before::kOwnHandler}, {SIGTERM, Before::kIgnored}},
       Ends::kBySignal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    folder.create("held");
    const int status = inChild([&] {
      if (!startWith(c.before)) return kSetupFailed;
      RemovedOnStop held(folder.fd, "held");
      if (!held.held()) return kNotHeld;
      ::raise(c.raised);
      return caught == c.raised ? kCaught : kSurvived;
    });
    EXPECT_EQ(ending(status), expectedEnding(c.ends, c.raised));
    EXPECT_EQ(folder.has("held"), c.ends != Ends::kBySignal);
  }
}

TEST(RemovedOnStop, DroppingAHoldFreesItsSlot) {
  // Far more files than slots over the process's life, one held at a time: each is held, and
  // the last is removed on a stop while those dropped before stay.
  constexpr int kInTurn = 40;
  const auto name = [](int i) { return "turn-" + std::to_string(i); };
  Folder folder;
  for (int i = 0; i <= kInTurn; ++i) folder.create(name(i));
  const int status = inChild([&] {
    if (!startWith({})) return kSetupFailed;
    for (int i = 0; i < kInTurn; ++i) {
      RemovedOnStop turn(folder.fd, name(i));
      if (!turn.held()) return kNotHeld;
    }
    RemovedOnStop last(folder.fd, name(kInTurn));
    if (!last.held()) return kNotHeld;
    ::raise(SIGTERM);
    return kSurvived;
  });
  EXPECT_EQ(ending(status), endedBy(SIGTERM));
  EXPECT_FALSE(folder.has(name(kInTurn)));
  for (int i = 0; i < kInTurn; ++i) EXPECT_TRUE(folder.has(name(i))) << name(i);
}

TEST(RemovedOnStop, HoldsSixteenAtOnceAndMovesCarryTheHold) {
  constexpr int kAtOnce = 16;
  const auto name = [](int i) { return "file-" + std::to_string(i); };
  Folder folder;
  for (int i = 0; i < kAtOnce; ++i) folder.create(name(i));
  for (const char* other : {"over", "late", "last"}) folder.create(other);
  const int status = inChild([&] {
    if (!startWith({})) return kSetupFailed;
    std::vector<RemovedOnStop> holds;
    for (int i = 0; i < kAtOnce; ++i) {
      holds.emplace_back(folder.fd, name(i));
      if (!holds.back().held()) return kNotHeld;
    }
    if (RemovedOnStop(folder.fd, "over").held()) return kHeldOverLimit;
    {
      RemovedOnStop moved = std::move(holds[3]);
      if (holds[3].held() || !moved.held()) return kMoveLostHold;
    }  // file-3 let go: its slot takes the next
    holds[3] = RemovedOnStop(folder.fd, "late");
    if (!holds[3].held()) return kNotHeld;
    holds[5] = std::move(holds[6]);  // file-5 let go, file-6 still held
    if (!holds[5].held() || holds[6].held()) return kMoveLostHold;
    RemovedOnStop last(folder.fd, "last");
    if (!last.held()) return kNotHeld;
    ::raise(SIGTERM);
    return kSurvived;
  });
  EXPECT_EQ(ending(status), endedBy(SIGTERM));
  for (int i = 0; i < kAtOnce; ++i) EXPECT_EQ(folder.has(name(i)), i == 3 || i == 5) << name(i);
  EXPECT_TRUE(folder.has("over"));
  EXPECT_FALSE(folder.has("late"));
  EXPECT_FALSE(folder.has("last"));
}

// While stops are held a stop is remembered and the process goes on; the release carries out the
// first one that came (held files removed, ended by that signal), the last release where holds
// nest. One never released is dropped, and what the process chose for a signal still stands.
TEST(RemovedOnStop, AStopWhileHeldIsCarriedOutAtTheRelease) {
  struct Case {
    std::string what;
    std::vector<std::pair<int, Before>> before;
    int holds;
    std::vector<int> raised;  // while held
    int releases;
    int raisedAfter;  // after the releases, or 0
    Ends ends;
    int endedBy;  // for kBySignal
  };
  std::vector<Case> cases;
  for (int signal : kStopSignals)
    cases.push_back({std::string("held and released, ") + sigabbrev_np(signal),
                     {},
                     1,
                     {signal},
                     1,
                     0,
                     Ends::kBySignal,
                     signal});
  cases.insert(
      cases.end(),
      {
          {"held and never released", {}, 1, {SIGTERM}, 0, 0, Ends::kSurviving, 0},
          // A held stop leaves the handler in place, for the same signal again too; the first
          // stop is the one carried out.
          {"stops held", {}, 1, {SIGHUP, SIGTERM, SIGHUP, SIGINT}, 1, 0, Ends::kBySignal, SIGHUP},
          {"nested holds", {}, 2, {SIGINT}, 2, 0, Ends::kBySignal, SIGINT},
          {"released with no stop, then stopped", {}, 1, {}, 1, SIGQUIT, Ends::kBySignal, SIGQUIT},
          {"SIGHUP ignored", {{SIGHUP, Before::kIgnored}}, 1, {SIGHUP}, 1, 0, Ends::kSurviving, 0},
          {"own SIGTERM handler",
           {{SIGTERM, Before::kOwnHandler}},
           1,
           {SIGTERM},
           1,
           0,
           Ends::kInOwnHandler,
           0},
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    folder.create("held");
    const int status = inChild([&] {
      if (!startWith(c.before)) return kSetupFailed;
      // The hold comes first: it installs the handlers by itself.
      for (int i = 0; i < c.holds; ++i)
        if (!holdStops()) return kNotHeld;
      RemovedOnStop held(folder.fd, "held");
      if (!held.held()) return kNotHeld;
      for (int signal : c.raised) ::raise(signal);
      if (!folder.has("held")) return kStoppedWhileHeld;
      for (int i = 0; i < c.releases; ++i) {
        if (i == c.releases - 1) folder.create("last release");  // the earlier ones went by
        releaseStops();
      }
      if (c.raisedAfter) ::raise(c.raisedAfter);
      return caught ? kCaught : kSurvived;
    });
    EXPECT_EQ(ending(status), expectedEnding(c.ends, c.endedBy));
    EXPECT_EQ(folder.has("held"), c.ends != Ends::kBySignal);
    EXPECT_EQ(folder.has("last release"), c.releases > 0);
  }
}

// Once the process's work is done, a stop ends it at once with exit status 0, the held files
// removed all the same: one held at that moment at the release, one that comes later as it comes.
// A signal the process ignores stays ignored.
TEST(RemovedOnStop, OnceTheWorkIsDoneAStopEndsTheProcessInSuccess) {
  struct Case {
    std::string what;
    std::vector<std::pair<int, Before>> before;
    int raisedWhileHeld;  // or 0
    int raisedAfter;      // after the release, or 0
    bool stops;
  };
  const Case cases[] = {
      {"held, carried out at the release", {}, SIGTERM, 0, true},
      {"after the release, SIGINT", {}, 0, SIGINT, true},
      {"after the release, SIGQUIT", {}, 0, SIGQUIT, true},
      {"SIGHUP ignored", {{SIGHUP, Before::kIgnored}}, 0, SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    folder.create("held");
    const int status = inChild([&] {
      if (!startWith(c.before) || !holdStops()) return kSetupFailed;
      RemovedOnStop held(folder.fd, "held");
      if (!held.held()) return kNotHeld;
      if (c.raisedWhileHeld) ::raise(c.raisedWhileHeld);
      stopsEndInSuccess();
      if (!folder.has("held")) return kStoppedWhileHeld;
      releaseStops();
      if (c.raisedAfter) ::raise(c.raisedAfter);
      folder.create("went on");
      return kSurvived;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ending(status);
    EXPECT_EQ(folder.has("went on"), !c.stops);
    EXPECT_EQ(folder.has("held"), !c.stops);
  }
}

}  // namespace
}  // namespace kestrel::foundation
