// The Darwin notification centre: system-wide notifications by name, with no payload.
//
// Transport: each observing centre binds one AF_UNIX datagram socket
// <device root>/notify/<pid>-<n>.sock. A post sends the name's UTF-8 bytes (no terminator) as one
// datagram to every *.sock in that folder without blocking; a socket whose process is gone
// (connection refused) is unlinked, which is the clean-up of stale files, not an error. A post
// reaches every observing process, the posting one included, and is lost when nobody observes.
//
// Threads: the centre owns one receive thread, labelled "kestrel.notify.receive". It starts with
// the first registration (binding the socket then, in the device root of that moment) and stops,
// unlinking the socket, when the last registration is removed or the centre is destroyed (the
// shared centre: at normal process exit). Every callback runs on that thread, one at a time, for
// every registration of the name posted. Registration, removal and post may come from any thread.
//
// Catching up: deliverPending() returns once every notification that reached this centre's
// socket before the call has been delivered (its callbacks finished), so a caller that knows a
// post was made (its poster has exited, say) can then rely on what its callback recorded.
//
// Removal: after removeEveryObserver(observer) returns, no delivery to that observer starts, and
// a delivery to it that was running has finished, unless removal is called from inside that
// very delivery (on the receive thread), which does not wait for itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace kestrel::foundation {

class DarwinNotificationCenter {
 public:
  // CFNotificationCallback: centre, observer, name, object (always null), user info (always null).
  using Callback = void (*)(DarwinNotificationCenter& center, const void* observer,
                            std::string_view name, const void* object,
                            const Value::Dictionary* userInfo);
  using Handler = std::function<void(DarwinNotificationCenter& center, const void* observer,
                                     std::string_view name, const void* object,
                                     const Value::Dictionary* userInfo)>;

  // CFNotificationCenterGetDarwinNotifyCenter: the process's centre, in the device root.
  static DarwinNotificationCenter& shared();

  // A centre of its own whose notification folder is `directory` (tests; the shared one uses
  // <device root>/notify, looked up at each post and each start of the receive thread).
  explicit DarwinNotificationCenter(std::filesystem::path directory);
  ~DarwinNotificationCenter();
  DarwinNotificationCenter(const DarwinNotificationCenter&) = delete;
  DarwinNotificationCenter& operator=(const DarwinNotificationCenter&) = delete;

  // CFNotificationCenterAddObserver. `observer` identifies the registration for removal; it is
  // not dereferenced. Returns false when the receive socket cannot be bound (nothing registered).
  bool addObserver(const void* observer, Callback callback, std::string name);
  bool addObserver(const void* observer, Handler handler, std::string name);
  // CFNotificationCenterRemoveEveryObserver.
  void removeEveryObserver(const void* observer);
  // CFNotificationCenterPostNotification with no object and no user info; delivered immediately.
  void postNotification(std::string_view name);
  // Waits until every notification already received on this centre's socket has been delivered.
  // Returns at once when nothing is observed, and when called on the receive thread (from a
  // callback), which cannot wait for itself.
  void deliverPending();

 private:
  DarwinNotificationCenter();
  struct State;
  std::filesystem::path directory() const;
  void deliver(State& state, std::string_view name);
  std::shared_ptr<State> state_;
  bool useDeviceRoot_ = false;
  std::filesystem::path directory_;
};

}  // namespace kestrel::foundation
