#include "platform/uikit/ApplicationMain.h"

#include <cstdio>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Scene.h"

namespace kestrel::uikit {

namespace {

void fail(const std::string& message) {
  std::fprintf(stderr, "UIApplicationMain: %s\n", message.c_str());
}

template <class T>
std::shared_ptr<T> instantiate(const std::string& className) {
  const foundation::Class* cls = foundation::Runtime::classNamed(className);
  if (!cls) return nullptr;
  return std::dynamic_pointer_cast<T>(cls->instantiate());
}

}  // namespace

std::optional<std::string> sceneDelegateClassName(const foundation::Value::Dictionary& info) {
  auto it = info.find("UIApplicationSceneManifest");
  if (it == info.end()) return std::nullopt;
  const foundation::Value* configs = it->second.find("UISceneConfigurations");
  if (!configs) return std::nullopt;
  const foundation::Value* role = configs->find("UIWindowSceneSessionRoleApplication");
  if (!role || !role->asArray() || role->asArray()->empty()) return std::nullopt;
  const foundation::Value* name = role->asArray()->front().find("UISceneDelegateClassName");
  if (!name || !name->asText()) return std::nullopt;
  return *name->asText();
}

int runApplicationMain(const ApplicationMainConfig& config) {
  if (!foundation::isMainThread()) {
    fail("must be called on the main thread");
    return 1;
  }
  if (config.principalClassName && *config.principalClassName != "UIApplication") {
    fail("unsupported principal class " + *config.principalClassName);
    return 1;
  }
  Application& app = Application::shared();
  app.reset();

  std::shared_ptr<ApplicationDelegate> delegate;
  if (config.delegateClassName) {
    delegate = instantiate<ApplicationDelegate>(*config.delegateClassName);
    if (!delegate) {
      fail("no application delegate class named " + *config.delegateClassName);
      return 1;
    }
  }
  app.setDelegate(delegate);
  if (delegate) delegate->didFinishLaunching(app, config.launchOptions);

  auto scene = WindowScene::create("UIWindowSceneSessionRoleApplication");
  if (auto name = sceneDelegateClassName(config.infoDictionary)) {
    // As UIKit does, a class that cannot be loaded leaves the scene without a delegate.
    if (auto sceneDelegate = instantiate<SceneDelegate>(*name))
      scene->setDelegate(std::move(sceneDelegate));
    else
      fail("no scene delegate class named " + *name);
  }
  app.connectScene(scene);

  return dispatch::mainQueue().run();
}

}  // namespace kestrel::uikit

int UIApplicationMain(int /*argc*/, char** /*argv*/,
                      const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName) {
  kestrel::uikit::ApplicationMainConfig config;
  config.principalClassName = principalClassName;
  config.delegateClassName = delegateClassName;
  config.infoDictionary = kestrel::foundation::Bundle::main()->infoDictionary();
  return kestrel::uikit::runApplicationMain(config);
}
