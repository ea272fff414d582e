// The linking handler: the JavaScript host's class-level handler for opened URLs and continued
// user activities. It forwards each URL it takes to the JavaScript side's linking listeners
// (the "url" events of the JavaScript side's Linking).
//
// - openURL takes any absolute URL (one with a scheme) and answers true; anything else is refused
//   (false) and forwarded nowhere.
// - continueUserActivity takes a web-browsing activity ("NSUserActivityTypeBrowsingWeb") that
//   carries an absolute webpage URL: it forwards that URL and answers true. Other activities are
//   not the handler's business: false. The restoration handler is not called.
// URLs taken while no listener is there are kept (the oldest 64) and handed to the next listener
// added, so a URL that opens the app before the JavaScript side listens is not lost.
//
// Threads: any thread. Listeners run on the thread that delivers the URL (the main thread, for
// the application's events), outside the handler's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/uikit/Delegates.h"
#include "platform/uikit/UserActivity.h"

namespace kestrel::host {

class LinkingHandler {
 public:
  using Listener = std::function<void(const std::string& url)>;

  static bool openURL(uikit::Application& app, const std::string& url,
                      const uikit::OpenURLOptions& options);
  static bool continueUserActivity(uikit::Application& app,
                                   const std::shared_ptr<uikit::UserActivity>& activity,
                                   const uikit::RestorationHandler& handler);

  // Adds a listener (it first gets the URLs kept while nobody listened); answers its token.
  static std::uint64_t addListener(Listener listener);
  static void removeListener(std::uint64_t token);

  // How many times openURL and continueUserActivity have been called in this process. A caller
  // that reads it before and after handing an event on learns whether the handler got the event.
  static std::uint64_t callCount();

  // Forgets listeners and kept URLs (tests).
  static void reset();
};

}  // namespace kestrel::host
