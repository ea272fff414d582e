// The application main loop (UIApplicationMain).
//
// On the main thread it makes the application delegate from its class name through the object
// runtime (the class must be registered with a factory), once; calls its launch handler; connects
// one window scene whose delegate is the class named by the bundle configuration's scene manifest
// (UIApplicationSceneManifest / UISceneConfigurations / UIWindowSceneSessionRoleApplication /
// [0] / UISceneDelegateClassName); then runs the main queue until the application ends
// (Application::terminate or dispatch::mainQueue().stop(status)). The answer is that status.
//
// Its lines go to the system log (stderr), each starting "UIApplicationMain: ". A bundle
// configuration that is there but cannot be read refuses the launch with one line naming the file
// and why. A window scene left without a delegate (no usable scene manifest, or no class of the
// name it gives) is one warning line; the application runs on all the same, as UIKit's does.
//
// Not re-entrant. A second call after the first returned starts a fresh application (tests).
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "platform/uikit/Delegates.h"

namespace kestrel::uikit {

struct ApplicationMainConfig {
  // Principal class: none, or "UIApplication", is the default application class; others are
  // not supported and end the call with status 1.
  std::optional<std::string> principalClassName;
  std::optional<std::string> delegateClassName;
  // The bundle configuration that holds the scene manifest (the main bundle's, normally).
  foundation::Value::Dictionary infoDictionary;
  // Why that configuration holds nothing read from its file, if so (Bundle::infoError). A missing
  // file is an empty configuration; any other kind refuses the launch.
  std::optional<foundation::PropertyListError> infoError;
  LaunchOptions launchOptions;
};

// The scene delegate class name that the manifest in `info` names, or none.
std::optional<std::string> sceneDelegateClassName(const foundation::Value::Dictionary& info);

// The answer of a launch refused because the bundle configuration cannot be read: EX_SOFTWARE,
// as the extension's for a broken bundle (the configuration is laid out by the build).
inline constexpr int unreadableConfigurationStatus = 70;

// Runs the main loop with an explicit configuration. Main thread only: called on another thread
// it starts nothing and answers 1. Setup failures (an unknown delegate class, say) are logged
// and answer 1; an unreadable configuration is logged and answers
// unreadableConfigurationStatus. Either way nothing is made.
int runApplicationMain(const ApplicationMainConfig& config);

}  // namespace kestrel::uikit

// The app's entry: the main bundle's configuration, no launch options.
int UIApplicationMain(int argc, char** argv, const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName);
