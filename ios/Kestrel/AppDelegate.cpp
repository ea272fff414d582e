#include "ios/Kestrel/AppDelegate.h"

#include "ios/Kestrel/HostDelegate.h"
#include "platform/host/DependencyProvider.h"
#include "platform/host/LinkingHandler.h"

namespace kestrel {

namespace {

AppDelegate::Routes realRoutes(AppDelegate::Routes routes) {
  routes.subscribers.reset();  // the base class keeps the manager
  if (!routes.linkingOpenURL) routes.linkingOpenURL = &host::LinkingHandler::openURL;
  if (!routes.linkingContinueUserActivity)
    routes.linkingContinueUserActivity = &host::LinkingHandler::continueUserActivity;
  return routes;
}

}  // namespace

AppDelegate::AppDelegate() : AppDelegate(Routes{}) {}

AppDelegate::AppDelegate(Routes routes)
    : host::AppDelegateBase(routes.subscribers), routes_(realRoutes(std::move(routes))) {}

const foundation::Class& AppDelegate::runtimeClass() {
  static const foundation::Class& cls = []() -> const foundation::Class& {
    foundation::Class& c = foundation::Runtime::registerClass("AppDelegate");
    c.setFactory([] { return std::make_shared<AppDelegate>(); });
    return c;
  }();
  return cls;
}

bool AppDelegate::didFinishLaunching(uikit::Application& app, const uikit::LaunchOptions& options) {
  auto delegate = std::make_shared<HostDelegate>();
  auto factory = std::make_shared<host::HostFactory>(delegate);
  // The provider goes in once the factory exists.
  delegate->setDependencyProvider(std::make_shared<host::GeneratedDependencyProvider>());
  hostDelegate_ = delegate;
  hostFactory_ = factory;
  // Both are set before the subscribers hear the launch, so they find the factory. This is the
  // only launch dispatch: the base class's handler would make the same one.
  return subscriberManager().didFinishLaunching(app, options);
}

bool AppDelegate::openURL(uikit::Application& app, const std::string& url,
                          const uikit::OpenURLOptions& options) {
  if (subscriberManager().openURL(app, url, options)) return true;
  return routes_.linkingOpenURL(app, url, options);
}

bool AppDelegate::continueUserActivity(uikit::Application& app,
                                       const std::shared_ptr<uikit::UserActivity>& activity,
                                       uikit::RestorationHandler restorationHandler) {
  // Both sides always hear the activity, the linking handler first, each with the system's own
  // restoration handler.
  const bool linked = routes_.linkingContinueUserActivity(app, activity, restorationHandler);
  const bool subscribed =
      subscriberManager().continueUserActivity(app, activity, restorationHandler);
  return linked || subscribed;
}

}  // namespace kestrel
