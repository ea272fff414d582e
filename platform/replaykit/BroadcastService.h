// The broadcast service: starts a broadcast upload extension as a process of its own, one
// broadcast at a time, and reaps it.
//
// Starting finds, in the app's plug-ins folder, the bundle whose identifier equals the asked one
// exactly, and starts its executable (CFBundleExecutable, else the bundle's folder name
// without its suffix) with the app's environment (KESTREL_DEVICE_ROOT and the rest inherited) and
// only its standard input, output and error: no other descriptor of the app passes on.
// The process starts with SIGINT and SIGTERM blocked, which the extension's host takes
// synchronously (see ExtensionHost.h): a stop sent while it is still loading stays pending until
// then. Every other signal is at its default. The extension's host is the app: the extension is
// sent SIGTERM, the user's stop, when the thread that started it ends (foundation::ChildProcess's
// parent-death signal), so a broadcast never outlives its app, even one killed by SIGKILL. Start
// it from a thread that lives as long as the broadcast may (the app's main thread).
// An identifier that names no embedded extension starts nothing.
//
// Why no broadcast began is said in one line on stderr (the system log): when the spawn fails,
// "BroadcastService: cannot start <executable>: <reason>"; when the extension ends before it has
// posted its started notification, "BroadcastService: <name> exited with status <n> before the
// broadcast started" (or "<name> was killed by signal <n> before the broadcast started"). The
// started notification ("<group>.broadcast.started", for the RTCAppGroupIdentifier of the
// extension's bundle) is observed on the shared Darwin notification centre from just before the
// spawn until the process has ended and the centre has delivered what it had received by then.
// An extension whose bundle names no app group cannot announce a broadcast, so any end of it is
// reported; when the centre cannot observe, none is.
//
// Threads: every member may be called from any thread. Each started process has a reaper thread
// of the service, labelled "kestrel.broadcast.reaper", that waits for it (no zombies), records
// its exit status and writes the line above; the next start and the service's destruction wait
// until it is done. The started notification's callback runs on the centre's receive thread and
// only records that it came. Ownership:
// shared() lives for the process; a service of one's own stops (SIGTERM) and reaps its running
// extension when destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/replaykit/BroadcastStarter.h"

namespace kestrel::replaykit {

class BroadcastService final : public BroadcastStarter {
 public:
  using PlugInsFolder = std::function<std::optional<std::filesystem::path>()>;

  // The device's service, for the main bundle's plug-ins folder (looked up at each start).
  static BroadcastService& shared();

  explicit BroadcastService(PlugInsFolder plugInsFolder);
  ~BroadcastService() override;
  BroadcastService(const BroadcastService&) = delete;
  BroadcastService& operator=(const BroadcastService&) = delete;

  // False when a broadcast is running already, no embedded bundle has the identifier, the bundle
  // has no executable, or the spawn fails.
  bool startBroadcast(const std::string& extensionId) override;

  bool isBroadcasting() const;
  // The running extension's process, or none.
  std::optional<pid_t> processId() const;
  // Stops the running broadcast as a user would (SIGTERM to the extension); false when none runs.
  bool stopBroadcast();
  // Ends an extension that did not stop when asked (SIGKILL); false when none runs.
  bool killBroadcast();
  // Waits until no broadcast runs, at most `limit`; answers the exit status of the last one that
  // ended (its exit code, or 128 + the signal that ended it), or none when still running or none
  // ever ran.
  std::optional<int> waitUntilFinished(std::chrono::milliseconds limit);
  // How many broadcasts this service has started.
  int startCount() const;

 private:
  // What the service can know of the started notification of the extension it starts.
  enum class Watch {
    cannotAnnounce,  // its bundle names no app group: it cannot post one
    observing,       // observed from before the spawn until it has ended
    unknown,         // the notification centre could not observe
  };

  void reap(pid_t pid, const std::string& name, Watch watch);

  PlugInsFolder plugInsFolder_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<pid_t> running_;       // guarded by mutex_
  std::optional<int> lastStatus_;      // guarded by mutex_
  int starts_ = 0;                     // guarded by mutex_
  bool reaperRunning_ = false;         // guarded by mutex_: a started process not yet reaped
  std::atomic<bool> announced_{false};  // the running extension has posted "started"
  std::mutex startMutex_;              // one start (or teardown) at a time
};

// The executable of the bundle in `plugInsFolder` whose identifier is `extensionId`, or none (also
// when that file is not executable).
std::optional<std::filesystem::path> embeddedExtensionExecutable(
    const std::filesystem::path& plugInsFolder, const std::string& extensionId);

}  // namespace kestrel::replaykit
