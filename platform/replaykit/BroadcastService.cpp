#include "platform/replaykit/BroadcastService.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/replaykit/ExtensionHost.h"

namespace kestrel::replaykit {

namespace {

struct StarterSlot {
  std::mutex mutex;
  std::shared_ptr<BroadcastStarter> fake;
};

StarterSlot& starterSlot() {
  static StarterSlot slot;
  return slot;
}

// A handle on the shared service that does not own it (it lives for the process).
std::shared_ptr<BroadcastStarter> sharedServiceHandle() {
  static std::shared_ptr<BroadcastStarter> handle(&BroadcastService::shared(),
                                                  [](BroadcastStarter*) {});
  return handle;
}

// Started with default signal handlers and only the stop signals blocked, passing on only
// standard input, output and error: whatever else the app holds stays the app's, even a
// descriptor opened without close-on-exec. Blocked from the exec on, a stop sent while the
// process is still loading waits, pending, for the extension's host to take it.
// On this device the extension's host is the app: when the app ends, however it ends (even by
// SIGKILL), the extension is stopped as the user would stop it (SIGTERM), so no broadcast goes
// on without its app.
// Answers 0 with `pid` set, or the error number of the failure.
int spawn(const std::filesystem::path& executable, pid_t& pid) {
  foundation::ChildProcess child;
  child.program = executable.string();
  child.arguments = {child.program};
  child.environment = foundation::currentEnvironment();
  child.signalMask = broadcastStopSignals();
  child.defaultSignals = {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD, SIGXFSZ};
  child.parentDeathSignal = SIGTERM;
  return child.start(pid);
}

// An embedded extension as the service starts it.
struct EmbeddedExtension {
  std::filesystem::path executable;     // may be missing or not executable
  std::optional<std::string> appGroup;  // its RTCAppGroupIdentifier, when that is text
};

std::optional<EmbeddedExtension> findEmbeddedExtension(const std::filesystem::path& plugInsFolder,
                                                       const std::string& extensionId) {
  std::error_code ec;
  auto names = foundation::contentsOfDirectory(plugInsFolder, ec);
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    auto bundle = foundation::Bundle::atPath(plugInsFolder / name);
    if (!bundle || bundle->bundleIdentifier() != extensionId) continue;
    EmbeddedExtension extension;
    const foundation::Value* exe = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
    if (exe && exe->asText() && !exe->asText()->empty() &&
        exe->asText()->find('/') == std::string::npos)
      extension.executable = bundle->bundlePath() / *exe->asText();
    else
      extension.executable = bundle->bundlePath() / bundle->bundlePath().stem();
    const foundation::Value* group = bundle->objectForInfoDictionaryKey("RTCAppGroupIdentifier");
    if (group && group->asText()) extension.appGroup = *group->asText();
    return extension;
  }
  return std::nullopt;
}

// The line that says why a started extension never began its broadcast.
std::string endedBeforeStarting(const std::string& name, const siginfo_t& info) {
  if (info.si_code == CLD_EXITED)
    return "BroadcastService: " + name + " exited with status " + std::to_string(info.si_status) +
           " before the broadcast started";
  return "BroadcastService: " + name + " was killed by signal " + std::to_string(info.si_status) +
         " before the broadcast started";
}

}  // namespace

std::shared_ptr<BroadcastStarter> currentBroadcastStarter() {
  auto& slot = starterSlot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.fake) return slot.fake;
  }
  return sharedServiceHandle();
}

std::shared_ptr<BroadcastStarter> setBroadcastStarter(std::shared_ptr<BroadcastStarter> starter) {
  auto& slot = starterSlot();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.fake, starter);
  return starter;
}

std::optional<std::filesystem::path> embeddedExtensionExecutable(
    const std::filesystem::path& plugInsFolder, const std::string& extensionId) {
  auto extension = findEmbeddedExtension(plugInsFolder, extensionId);
  if (!extension || ::access(extension->executable.c_str(), X_OK) != 0) return std::nullopt;
  return extension->executable;
}

BroadcastService& BroadcastService::shared() {
  // Leaked on purpose: a broadcast may outlive the app's static teardown, as on a device.
  static BroadcastService* service = new BroadcastService(
      [] { return foundation::Bundle::main()->builtInPlugInsURL(); });
  return *service;
}

BroadcastService::BroadcastService(PlugInsFolder plugInsFolder)
    : plugInsFolder_(std::move(plugInsFolder)) {}

BroadcastService::~BroadcastService() {
  std::lock_guard start(startMutex_);
  std::unique_lock lock(mutex_);
  if (running_) ::kill(*running_, SIGTERM);
  // The reaper touches this service until it has marked itself done.
  ended_.wait(lock, [this] { return !reaperRunning_; });
}

bool BroadcastService::startBroadcast(const std::string& extensionId) {
  std::lock_guard start(startMutex_);
  {
    std::unique_lock lock(mutex_);
    if (running_) return false;
    // The previous broadcast has ended: its reaper is done or about to be.
    ended_.wait(lock, [this] { return !reaperRunning_; });
  }

  auto folder = plugInsFolder_ ? plugInsFolder_() : std::nullopt;
  if (!folder) return false;
  auto extension = findEmbeddedExtension(*folder, extensionId);
  if (!extension) return false;

  // Its started notification is watched for from before the spawn, so that none is missed.
  Watch watch = Watch::cannotAnnounce;
  announced_ = false;
  auto& center = foundation::DarwinNotificationCenter::shared();
  if (extension->appGroup) {
    const bool observing = center.addObserver(
        this,
        [this](foundation::DarwinNotificationCenter&, const void*, std::string_view, const void*,
               const foundation::Value::Dictionary*) { announced_ = true; },
        *extension->appGroup + ".broadcast.started");
    watch = observing ? Watch::observing : Watch::unknown;
  }
  pid_t pid = 0;
  if (const int rc = spawn(extension->executable, pid); rc != 0) {
    if (watch == Watch::observing) center.removeEveryObserver(this);
    foundation::systemLog("BroadcastService: cannot start " + extension->executable.string() +
                          ": " + std::strerror(rc));
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    running_ = pid;
    reaperRunning_ = true;
    ++starts_;
  }
  // Detached: it marks itself done under the lock as its last step, and the destructor waits
  // for that; the shared service's last reaper is then never left unjoined at exit.
  std::thread([this, pid, watch, name = extension->executable.filename().string()] {
    reap(pid, name, watch);
  }).detach();
  return true;
}

void BroadcastService::reap(pid_t pid, const std::string& name, Watch watch) {
  foundation::setCurrentThreadLabel("kestrel.broadcast.reaper");
  // Wait for the end without reaping, so the pid stays ours (a zombie) until running_ is
  // cleared: stopBroadcast() can then never signal a reused pid.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  int status = -1;
  if (r == 0) {
    if (info.si_code == CLD_EXITED) status = info.si_status;
    else status = 128 + info.si_status;  // killed or dumped
  }
  // Whatever it posted before it ended has reached the centre by now; once delivered, the
  // record of its started notification is complete.
  if (watch == Watch::observing) {
    auto& center = foundation::DarwinNotificationCenter::shared();
    center.deliverPending();
    center.removeEveryObserver(this);
  }
  const bool unannounced =
      watch == Watch::cannotAnnounce || (watch == Watch::observing && !announced_);
  if (r == 0 && unannounced) foundation::systemLog(endedBeforeStarting(name, info));
  {
    std::lock_guard lock(mutex_);
    running_.reset();
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  reaperRunning_ = false;
  lastStatus_ = status;
  ended_.notify_all();
}

bool BroadcastService::isBroadcasting() const {
  std::lock_guard lock(mutex_);
  return running_.has_value();
}

std::optional<pid_t> BroadcastService::processId() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool BroadcastService::stopBroadcast() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  // While running_ is set the process is not reaped yet, so the pid is still the extension's.
  return ::kill(*running_, SIGTERM) == 0;
}

bool BroadcastService::killBroadcast() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  return ::kill(*running_, SIGKILL) == 0;
}

std::optional<int> BroadcastService::waitUntilFinished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_for(lock, limit, [this] { return !running_ && !reaperRunning_; })) return std::nullopt;
  return lastStatus_;
}

int BroadcastService::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace kestrel::replaykit
