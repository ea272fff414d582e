/*
 * Connects a window scene to the JavaScript host and routes URLs and user activities opened in a
 * scene to the application delegate and the linking handler. willConnect runs first: it gets the
 * host factory through the application delegate's HostFactoryProvider, creates and publishes the
 * window, starts the host, and queues the command-line launch events on the main queue only if the
 * host started. openURLContexts and continueUserActivity read LinkingHandler::callCount() before
 * and after asking the application delegate. If the count did not move, they ask the linking
 * handler themselves, so it is not asked a second time when the delegate already did.
 */
#include "platform/host/HostSceneDelegate.h"

#include <cstdio>

#include "platform/dispatch/Queue.h"
#include "platform/host/HostFactoryProvider.h"
#include "platform/host/LaunchArguments.h"
#include "platform/host/LinkingHandler.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Scene.h"

namespace kestrel::host {

namespace {

// Flushes after each line so the message shows at once even when stderr is buffered.
void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void deliverLaunchEvents() {
  // Each event becomes its own main-queue task, queued in command-line order, so none runs before
  // willConnect returns.
  auto parsed = parseLaunchArguments(processArguments());
  // Problems are only reported; the well-formed events are still delivered.
  for (const auto& p : parsed.problems) say("Kestrel: " + p);
  for (const auto& e : parsed.events) {
    dispatch::mainQueue().async([e] {
      auto& app = uikit::Application::shared();
      if (e.kind == LaunchEvent::Kind::openURL) {
        app.open(e.value);
        return;
      }
      // A user activity is rebuilt from its type, and its webpage URL, if given, is attached
      // before it is continued.
      auto activity = std::make_shared<uikit::UserActivity>(e.value);
      activity->webpageURL = e.webpageURL;
      app.continueUserActivity(activity);
    });
  }
}

}  // namespace

const foundation::Class& HostSceneDelegate::registerClass() {
  // The function-local static is initialised once, so the class is registered on the first call
  // and every later call returns the same class.
  static const foundation::Class& cls = []() -> const foundation::Class& {
    foundation::Class& c = foundation::Runtime::registerClass("HostSceneDelegate");
    c.setFactory([] { return std::make_shared<HostSceneDelegate>(); });
    return c;
  }();
  return cls;
}

void HostSceneDelegate::willConnect(const std::shared_ptr<uikit::Scene>& scene) {
  auto windowScene = std::dynamic_pointer_cast<uikit::WindowScene>(scene);
  // Any other scene kind is left without a window or host.
  if (!windowScene) return;  // only window scenes get a window and a host
  auto appDelegate = uikit::Application::shared().delegate();
  auto* provider = dynamic_cast<HostFactoryProvider*>(appDelegate.get());
  // When the application delegate does not adopt the provider protocol, both provider and factory
  // stay null and the check below stops.
  auto factory = provider ? provider->hostFactory() : nullptr;
  if (!factory) {
    say("JavaScript host: the application delegate provides no host factory; nothing started");
    return;
  }
  // The window exists and is stored in the application delegate before the host starts, because
  // the host is started with it.
  window_ = uikit::Window::create(windowScene);
  provider->setWindow(window_);
  window_->makeKeyAndVisible();
  // start() answers null when it started nothing; it has already asked the app to end, so no
  // launch events are queued.
  host_ = JavaScriptHost::start(*factory, provider->moduleName(), window_);
  if (host_) deliverLaunchEvents();
}

void HostSceneDelegate::openURLContexts(const std::shared_ptr<uikit::Scene>&,
                                        const std::vector<std::string>& urls) {
  auto& app = uikit::Application::shared();
  auto appDelegate = app.delegate();
  for (const auto& url : urls) {
    const auto before = LinkingHandler::callCount();
    // A null application delegate counts as not handled, and then the linking handler is asked
    // below.
    const bool handled = appDelegate && appDelegate->openURL(app, url, {});
    // The application delegate asks the linking handler only when no subscriber handled the URL.
    const bool linkingAsked = LinkingHandler::callCount() != before;
    // Example: the delegate's subscribers take the URL without asking the linking handler, so the
    // count is unchanged and the handler is asked here. The log line still credits "subscribers",
    // because it uses the delegate's answer.
    if (!linkingAsked) LinkingHandler::openURL(app, url, {});
    std::string by = linkingAsked ? "linking handler" : "subscribers";
    say("Kestrel: open URL " + url + ": " + (handled ? "handled by the " + by : "not handled"));
  }
}

void HostSceneDelegate::continueUserActivity(const std::shared_ptr<uikit::Scene>&,
                                             const std::shared_ptr<uikit::UserActivity>& activity) {
  auto& app = uikit::Application::shared();
  auto appDelegate = app.delegate();
  const auto before = LinkingHandler::callCount();
  bool handled = appDelegate && appDelegate->continueUserActivity(app, activity, {});
  if (LinkingHandler::callCount() == before)
    handled = LinkingHandler::continueUserActivity(app, activity, {}) || handled;
  say("Kestrel: user activity " + (activity ? activity->activityType : std::string("(none)")) +
      ": " + (handled ? "handled" : "not handled"));
}

}  // namespace kestrel::host
