/*
 * Starts the application on the main thread. It checks the principal class and whether the
 * configuration could be read, resets the shared application, makes the application delegate by
 * class name and calls its launch handler. It then connects one window scene whose delegate class
 * comes from the scene manifest, and runs the main queue. lookUpSceneDelegate walks the manifest
 * and keeps a reason at the first step that fails. UIApplicationMain fills a configuration from
 * the main bundle.
 */
#include "platform/uikit/ApplicationMain.h"

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Scene.h"

namespace kestrel::uikit {

namespace {

void report(const std::string& message) { foundation::systemLog("UIApplicationMain: " + message); }

// Null both for an unregistered class name and for an instance that is not a T.
template <class T>
std::shared_ptr<T> instantiate(const std::string& className) {
  const foundation::Class* cls = foundation::Runtime::classNamed(className);
  if (!cls) return nullptr;
  return std::dynamic_pointer_cast<T>(cls->instantiate());
}

// The scene delegate class name that the manifest gives, or why it gives none.
struct SceneDelegateLookup {
  std::optional<std::string> name;
  std::string missing;
};

SceneDelegateLookup lookUpSceneDelegate(const foundation::Value::Dictionary& info) {
  auto it = info.find("UIApplicationSceneManifest");
  if (it == info.end()) return {std::nullopt, "Info.plist has no UIApplicationSceneManifest"};
  if (!it->second.isDictionary())
    return {std::nullopt, "UIApplicationSceneManifest is not a dictionary"};
  const foundation::Value* configs = it->second.find("UISceneConfigurations");
  if (!configs || !configs->isDictionary())
    return {std::nullopt, "UIApplicationSceneManifest has no UISceneConfigurations dictionary"};
  const foundation::Value* role = configs->find("UIWindowSceneSessionRoleApplication");
  // asArray() is null when the value is not an array; an empty array is refused too.
  if (!role || !role->asArray() || role->asArray()->empty())
    return {std::nullopt,
            "UISceneConfigurations has no UIWindowSceneSessionRoleApplication configuration"};
  // Only the first configuration of the role is consulted; any later ones are ignored.
  const foundation::Value* name = role->asArray()->front().find("UISceneDelegateClassName");
  if (!name || !name->asText())
    return {std::nullopt,
            "its UIWindowSceneSessionRoleApplication configuration names no "
            "UISceneDelegateClassName"};
  return {*name->asText(), {}};
}

}  // namespace

std::optional<std::string> sceneDelegateClassName(const foundation::Value::Dictionary& info) {
  return lookUpSceneDelegate(info).name;
}

int runApplicationMain(const ApplicationMainConfig& config) {
  if (!foundation::isMainThread()) {
    report("must be called on the main thread");
    return 1;
  }
  // No principal class, or exactly "UIApplication", passes; any other name stops here.
  if (config.principalClassName && *config.principalClassName != "UIApplication") {
    report("unsupported principal class " + *config.principalClassName);
    return 1;
  }
  // A configuration that is there but unreadable would otherwise read as an empty one: an app
  // without its scenes and settings that runs on and says nothing.
  const auto& infoError = config.infoError;
  // A missing file passes and launches with an empty configuration; every other kind of error
  // refuses the launch.
  if (infoError && infoError->kind != foundation::PropertyListError::Kind::missing) {
    report("cannot launch: " + infoError->describe());
    return unreadableConfigurationStatus;
  }
  Application& app = Application::shared();
  // Disconnects the scenes and drops the delegate left by an earlier call, so a second run starts
  // fresh.
  app.reset();

  std::shared_ptr<ApplicationDelegate> delegate;
  // Without a delegate class name the application runs with no delegate; a name that does not
  // instantiate ends the call.
  if (config.delegateClassName) {
    delegate = instantiate<ApplicationDelegate>(*config.delegateClassName);
    if (!delegate) {
      report("no application delegate class named " + *config.delegateClassName);
      return 1;
    }
  }
  app.setDelegate(delegate);
  // The launch handler's answer is not used.
  if (delegate) delegate->didFinishLaunching(app, config.launchOptions);

  // As UIKit does, a scene whose delegate cannot be had connects without one; nothing then
  // starts in it, so say why.
  constexpr const char* withoutDelegate = "the window scene connects without a delegate: ";
  auto scene = WindowScene::create("UIWindowSceneSessionRoleApplication");
  auto lookup = lookUpSceneDelegate(config.infoDictionary);
  if (!lookup.name) {
    // Here infoError can only be a missing file, so that is named as the reason instead of the
    // manifest step.
    report(withoutDelegate + (infoError ? infoError->describe() : lookup.missing));
  } else if (auto sceneDelegate = instantiate<SceneDelegate>(*lookup.name)) {
    scene->setDelegate(std::move(sceneDelegate));
  } else {
    report(withoutDelegate + ("no scene delegate class named " + *lookup.name));
  }
  // Connected after its delegate is set, so that delegate hears willConnect.
  app.connectScene(scene);

  // Answers the status later given to the main queue's stop.
  return dispatch::mainQueue().run();
}

}  // namespace kestrel::uikit

// argc and argv are not used; the main bundle supplies the configuration.
int UIApplicationMain(int /*argc*/, char** /*argv*/,
                      const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName) {
  kestrel::uikit::ApplicationMainConfig config;
  config.principalClassName = principalClassName;
  config.delegateClassName = delegateClassName;
  auto bundle = kestrel::foundation::Bundle::main();
  config.infoDictionary = bundle->infoDictionary();
  config.infoError = bundle->infoError();
  return kestrel::uikit::runApplicationMain(config);
}
