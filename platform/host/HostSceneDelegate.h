// The framework's scene delegate, "HostSceneDelegate", which the app's bundle configuration names
// for its window scenes. When a window scene connects it reads the host factory from the
// application delegate through the provider protocol, creates the scene's window, stores it in
// the application delegate's window property and starts the JavaScript host in it under the
// protocol's module name. Then it delivers the URL opens and user activities that the command
// line asks for (LaunchArguments.h), on the main queue, as the system delivers them to a scene.
//
// URLs and activities opened in the scene go to the application delegate's handlers; when the
// linking handler did not get one that way, the scene delegate hands it to the linking handler
// itself. Each delivery writes one line on stderr saying who handled it.
//
// Threads: main thread. Ownership: the scene holds this delegate; it holds the JavaScript host.
#pragma once

#include <memory>

#include "platform/host/JavaScriptHost.h"
#include "platform/uikit/Delegates.h"

namespace kestrel::host {

class HostSceneDelegate final : public uikit::SceneDelegate {
 public:
  // Registers the class "HostSceneDelegate" (with a factory) in the object runtime; idempotent.
  static const foundation::Class& registerClass();
  const foundation::Class& objectClass() const override { return registerClass(); }

  void willConnect(const std::shared_ptr<uikit::Scene>& scene) override;
  void openURLContexts(const std::shared_ptr<uikit::Scene>& scene,
                       const std::vector<std::string>& urls) override;
  void continueUserActivity(const std::shared_ptr<uikit::Scene>& scene,
                            const std::shared_ptr<uikit::UserActivity>& activity) override;

  std::shared_ptr<uikit::Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<uikit::Window> window) override { window_ = std::move(window); }

  const std::shared_ptr<JavaScriptHost>& host() const { return host_; }

 private:
  std::shared_ptr<uikit::Window> window_;
  std::shared_ptr<JavaScriptHost> host_;
};

}  // namespace kestrel::host
