/*
 * Keeps one process-wide state behind a mutex: listeners under increasing tokens, a queue of URLs
 * taken while nobody listened, and a count of handler calls. openURL and continueUserActivity
 * count every call, refused or not, and then hand accepted URLs to forward(). forward() either
 * queues the URL or copies the listeners and calls them after releasing the lock.
 */
#include "platform/host/LinkingHandler.h"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/host/URL.h"

namespace kestrel::host {

namespace {

constexpr std::size_t kKeptURLs = 64;
constexpr const char* kBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

struct State {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<const LinkingHandler::Listener>> listeners;
  std::deque<std::string> kept;
  std::uint64_t nextToken = 1;
  std::uint64_t calls = 0;
};

State& state() {
  // Function-local static, created on first use.
  static State s;
  return s;
}

void countCall() {
  std::lock_guard lock(state().mutex);
  ++state().calls;
}

void forward(const std::string& url) {
  std::vector<std::shared_ptr<const LinkingHandler::Listener>> listeners;
  {
    std::lock_guard lock(state().mutex);
    if (state().listeners.empty()) {
      // Full at 64 entries: the oldest is dropped, so the newest 64 are kept.
      if (state().kept.size() == kKeptURLs) state().kept.pop_front();
      state().kept.push_back(url);
      return;
    }
    // Calling copies outside the lock lets a listener add or remove listeners without deadlocking.
    for (const auto& [token, l] : state().listeners) listeners.push_back(l);
  }
  for (const auto& l : listeners) (*l)(url);
}

}  // namespace

bool LinkingHandler::openURL(uikit::Application&, const std::string& url,
                             const uikit::OpenURLOptions&) {
  // Counted before any check, so callCount() moves even for a URL that is refused.
  countCall();
  if (URL(url).scheme().empty()) return false;
  forward(url);
  return true;
}

bool LinkingHandler::continueUserActivity(uikit::Application&,
                                          const std::shared_ptr<uikit::UserActivity>& activity,
                                          const uikit::RestorationHandler&) {
  countCall();
  // Returns false for a null activity, another type or a missing webpage URL, and nothing is
  // forwarded.
  if (!activity || activity->activityType != kBrowsingWeb || !activity->webpageURL) return false;
  if (URL(*activity->webpageURL).scheme().empty()) return false;
  forward(*activity->webpageURL);
  return true;
}

std::uint64_t LinkingHandler::addListener(Listener listener) {
  auto shared = std::make_shared<const Listener>(std::move(listener));
  std::deque<std::string> kept;
  std::uint64_t token;
  {
    std::lock_guard lock(state().mutex);
    token = state().nextToken++;
    state().listeners.emplace(token, shared);
    // Swapping empties the queue, so the kept URLs go to this first new listener only.
    kept.swap(state().kept);
  }
  // Runs outside the lock, on the caller's thread, before the token is returned.
  for (const auto& url : kept) (*shared)(url);
  return token;
}

void LinkingHandler::removeListener(std::uint64_t token) {
  std::lock_guard lock(state().mutex);
  state().listeners.erase(token);
}

std::uint64_t LinkingHandler::callCount() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

// The call count and the token counter are not reset.
void LinkingHandler::reset() {
  std::lock_guard lock(state().mutex);
  state().listeners.clear();
  state().kept.clear();
}

}  // namespace kestrel::host
