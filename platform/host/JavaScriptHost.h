// The JavaScript host as this platform has it: started by the framework's scene delegate under a
// module name, it finds the bundle (the update component first, then the host factory's delegate,
// sourceURL(for: bridge)), reads it as a script (Script.h), creates the native modules of the
// dependency provider's module list, and runs the script on the main queue. It is the
// ScriptEnvironment of that script: the module registry, the media client's screen capture and
// render path, and the broadcast service.
//
// - No bundle: says so on stderr, starts nothing, and ends the app with status 1 (there is
//   nothing the app could do).
// - A bundle that cannot be read or is malformed: "file:line: message" on stderr, status 65.
// - A bundle that registers no module of the asked name: says so, status 1.
// At the end of the script: the modules are torn down (destroy hooks), screen capture stops, a
// broadcast still running is stopped as a user would, and the app ends with the script's status.
//
// Screen capture: one track at a time; asking for a new one stops the previous capturer. Its
// socket is "rtc_SSFD" in the container of the app group named by the app's
// "RTCAppGroupIdentifier".
//
// Threads: main thread, except the capture and module callbacks, which only queue work for it.
// Ownership: the scene delegate holds the host; the host holds the registry, runner and tracks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/Bridge.h"
#include "platform/host/HostFactory.h"
#include "platform/host/ModuleRegistry.h"
#include "platform/host/ScriptRunner.h"
#include "platform/uikit/Window.h"

namespace kestrel::rtc {
class ScreenCapturer;
}

namespace kestrel::host {

class JavaScriptHost final : public ScriptEnvironment,
                             public std::enable_shared_from_this<JavaScriptHost> {
 public:
  static constexpr int kMalformedBundleStatus = 65;

  // Starts the host; null when it started nothing (the app then ends, as described above).
  static std::shared_ptr<JavaScriptHost> start(const HostFactory& factory,
                                               const std::string& moduleName,
                                               std::shared_ptr<uikit::Window> window);
  ~JavaScriptHost() override;

  const std::string& moduleName() const { return moduleName_; }
  const std::optional<URL>& bundleURL() const { return bundleURL_; }
  const std::shared_ptr<ScriptRunner>& runner() const { return runner_; }

  // ScriptEnvironment.
  ModuleRegistry& modules() override { return *registry_; }
  std::shared_ptr<CaptureTrack> screenCaptureTrack(std::string& error) override;
  std::optional<foundation::Value::Dictionary> playThroughRenderPath(const std::string& in,
                                                                     const std::string& out,
                                                                     std::string& error) override;
  bool stopBroadcast() override;
  void writeLine(const std::string& line) override;
  void writeError(const std::string& line) override;
  void finish(int status) override;

 private:
  JavaScriptHost() = default;
  void stopCapture();

  std::string moduleName_;
  std::optional<URL> bundleURL_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<uikit::Window> window_;
  std::unique_ptr<ModuleRegistry> registry_;
  std::shared_ptr<ScriptRunner> runner_;
  std::unique_ptr<rtc::ScreenCapturer> capturer_;
  bool finished_ = false;
};

}  // namespace kestrel::host
