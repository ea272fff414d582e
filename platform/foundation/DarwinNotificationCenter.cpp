/*
 * Delivers named notifications between processes through Unix datagram sockets in a shared
 * directory. Each centre with observers binds one socket file there, and posting sends the name to
 * every .sock file in that directory, the poster's own included. A Receiver thread polls its
 * socket and an eventfd that carries stop and catch-up requests, passing each datagram to deliver,
 * which runs matching handlers outside the lock. State records in-progress deliveries so that
 * removal can wait for callbacks on other threads. It also parks stopped receive threads that
 * cannot be joined from their own thread until a later join.
 */
#include "platform/foundation/DarwinNotificationCenter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/ThreadLabel.h"

namespace kestrel::foundation {
namespace {

constexpr std::string_view socketSuffix = ".sock";

// The path must leave room for the terminating NUL, which the memset supplies; a longer path is
// refused rather than cut short.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// Gives each receiver of this process a distinct file name, so a stopping thread that unlinks its
// own file never removes a newer receiver's socket.
std::atomic<unsigned> socketCounter{0};

}  // namespace

// One bound socket and the thread that reads it. The thread closes the descriptors and unlinks
// the socket file when it stops.
struct Receiver {
  int socket = -1;
  int wake = -1;
  std::filesystem::path path;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::thread::id threadId;  // set before the receiver is published, then constant

  // Catch-up requests: each deliverPending() takes a ticket and waits until the thread has
  // emptied the socket after seeing it.
  std::mutex flushMutex;
  std::condition_variable flushed;
  // flushAsked counts tickets handed out, and flushServed is the count the thread saw before its
  // last drain. A waiter holding ticket t is done once flushServed >= t.
  std::uint64_t flushAsked = 0;   // guarded by flushMutex
  std::uint64_t flushServed = 0;  // guarded by flushMutex
  bool ended = false;             // guarded by flushMutex: the thread reads no more

  ~Receiver() {
    if (socket >= 0) ::close(socket);
    if (wake >= 0) ::close(wake);
  }
  void requestStop() {
    stop = true;
    poke();
  }
  void poke() {
    // Adds 1 to the eventfd counter. Several pokes before the thread reads merge into one wake-up,
    // which the ticket counts make harmless.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
  void markEnded() {
    std::lock_guard lock(flushMutex);
    ended = true;
    flushed.notify_all();
  }
};

struct DarwinNotificationCenter::State {
  struct Registration {
    std::uint64_t id;
    const void* observer;
    std::string name;
    Handler handler;
  };
  struct Delivery {
    const void* observer;
    std::thread::id thread;
  };

  std::mutex mutex;
  std::condition_variable deliveryEnded;
  std::vector<Registration> registrations;
  std::vector<Delivery> deliveries;  // callbacks running now
  std::uint64_t nextId = 1;
  std::shared_ptr<Receiver> receiver;
  std::vector<std::thread> retired;  // stopped receive threads not joined yet
};

DarwinNotificationCenter& DarwinNotificationCenter::shared() {
  // Never destroyed: posts and removals may still come from other threads during exit.
  static DarwinNotificationCenter* center = new DarwinNotificationCenter();
  return *center;
}

DarwinNotificationCenter::DarwinNotificationCenter() : state_(std::make_shared<State>()) {
  useDeviceRoot_ = true;
}

DarwinNotificationCenter::DarwinNotificationCenter(std::filesystem::path directory)
    : state_(std::make_shared<State>()), directory_(std::move(directory)) {}

DarwinNotificationCenter::~DarwinNotificationCenter() {
  std::shared_ptr<Receiver> receiver;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(state_->mutex);
    state_->registrations.clear();
    // Both are taken out under the lock, then stopped and joined without it, because a receive
    // thread inside deliver still takes the lock.
    receiver = std::move(state_->receiver);
    retired = std::move(state_->retired);
  }
  if (receiver) {
    receiver->requestStop();
    retired.push_back(std::move(receiver->thread));
  }
  for (auto& t : retired) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from its own callback; the thread ends on its own
    } else {
      t.join();
    }
  }
}

std::filesystem::path DarwinNotificationCenter::directory() const {
  return useDeviceRoot_ ? deviceRoot() / "notify" : directory_;
}

bool DarwinNotificationCenter::addObserver(const void* observer, Callback callback,
                                           std::string name) {
  if (!callback) return false;
  return addObserver(observer, Handler(callback), std::move(name));
}

bool DarwinNotificationCenter::addObserver(const void* observer, Handler handler,
                                           std::string name) {
  if (!handler) return false;
  // The threads of earlier receivers are joined first (never the calling thread itself), outside
  // the lock: one that retired from inside its own delivery still takes the lock to finish it.
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(state_->mutex);
    auto& retired = state_->retired;
    for (auto it = retired.begin(); it != retired.end();) {
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      finished.push_back(std::move(*it));
      it = retired.erase(it);
    }
  }
  for (auto& thread : finished) thread.join();

  std::lock_guard lock(state_->mutex);
  if (!state_->receiver) {
    auto receiver = std::make_shared<Receiver>();
    const auto dir = directory();
    if (!makePrivateDirectory(dir)) return false;
    receiver->path =
        dir / (std::to_string(::getpid()) + "-" + std::to_string(socketCounter++) + ".sock");
    sockaddr_un addr;
    if (!fillAddress(receiver->path, addr)) return false;
    receiver->socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    receiver->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On any early return, the receiver is never published and its destructor closes whichever
    // descriptors were opened.
    if (receiver->socket < 0 || receiver->wake < 0) return false;
    ::unlink(receiver->path.c_str());
    if (::bind(receiver->socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return false;

    std::weak_ptr<State> weakState = state_;
    Receiver* r = receiver.get();
    // The lambda holds its own shared_ptr to the receiver, so the descriptors and flush state
    // outlive its removal from state_. The centre's State is held only weakly and locked once per
    // datagram.
    receiver->thread = std::thread([this, r, keep = receiver, weakState] {
      setCurrentThreadLabel("kestrel.notify.receive");
      std::vector<char> buffer(4096);
      bool centreGone = false;
      // Reads and delivers one datagram; false when none is waiting or the centre is gone.
      auto receiveOne = [&] {
        // MSG_TRUNC makes recv return the datagram's full length, so one longer than the buffer is
        // detected and dropped rather than delivered cut short. MSG_DONTWAIT ends the drain loop
        // when the socket is empty.
        ssize_t n = ::recv(r->socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) > buffer.size()) return true;  // too long: dropped
        auto state = weakState.lock();
        centreGone = !state;
        if (centreGone) return false;
        deliver(*state, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        return true;
      };
      while (!r->stop && !centreGone) {
        pollfd fds[2] = {{r->socket, POLLIN, 0}, {r->wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // A stop request takes precedence over queued datagrams, which are then not delivered.
        if (r->stop) break;
        if (fds[1].revents & POLLIN) {
          // Catching up: whatever the requests seen here wait for is queued by now.
          std::uint64_t count = 0;
          [[maybe_unused]] auto n = ::read(r->wake, &count, sizeof count);
          std::uint64_t asked = 0;
          {
            std::lock_guard flushLock(r->flushMutex);
            // asked is read after the eventfd has been emptied. deliverPending raises flushAsked
            // before it pokes, so every request whose poke was consumed here is counted.
            asked = r->flushAsked;
          }
          while (!r->stop && receiveOne()) {
          }
          std::lock_guard flushLock(r->flushMutex);
          r->flushServed = asked;
          r->flushed.notify_all();
          continue;
        }
        if (fds[0].revents & POLLIN) receiveOne();
      }
      // Releases waiters in deliverPending even when their ticket was never served.
      r->markEnded();
      ::unlink(r->path.c_str());
    });
    receiver->threadId = receiver->thread.get_id();
    state_->receiver = std::move(receiver);
  }
  state_->registrations.push_back({state_->nextId++, observer, std::move(name), std::move(handler)});
  return true;
}

void DarwinNotificationCenter::deliver(State& state, std::string_view name) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& r : state.registrations)
      if (r.name == name) ids.push_back(r.id);
  }
  const auto me = std::this_thread::get_id();
  for (std::uint64_t id : ids) {
    Handler handler;
    const void* observer = nullptr;
    {
      std::lock_guard lock(state.mutex);
      auto it = std::find_if(state.registrations.begin(), state.registrations.end(),
                             [id](const auto& r) { return r.id == id; });
      if (it == state.registrations.end()) continue;  // removed meanwhile: no delivery starts
      handler = it->handler;
      observer = it->observer;
      // This entry lets removeEveryObserver wait until the callback returns. The handler copy runs
      // after the lock is dropped, so a callback may add or remove observers.
      state.deliveries.push_back({observer, me});
    }
    handler(*this, observer, name, nullptr, nullptr);
    {
      std::lock_guard lock(state.mutex);
      auto it = std::find_if(state.deliveries.begin(), state.deliveries.end(),
                             [&](const auto& d) { return d.observer == observer && d.thread == me; });
      if (it != state.deliveries.end()) state.deliveries.erase(it);
    }
    state.deliveryEnded.notify_all();
  }
}

void DarwinNotificationCenter::removeEveryObserver(const void* observer) {
  std::shared_ptr<Receiver> stopping;
  const auto me = std::this_thread::get_id();
  {
    std::unique_lock lock(state_->mutex);
    std::erase_if(state_->registrations, [&](const auto& r) { return r.observer == observer; });
    // The last removal stops the receiver; its socket file is removed when the thread ends.
    if (state_->registrations.empty() && state_->receiver) stopping = std::move(state_->receiver);
    // Wait for deliveries to this observer on other threads; never for one on this thread.
    state_->deliveryEnded.wait(lock, [&] {
      return std::none_of(state_->deliveries.begin(), state_->deliveries.end(), [&](const auto& d) {
        return d.observer == observer && d.thread != me;
      });
    });
  }
  if (!stopping) return;
  stopping->requestStop();
  // Reached from a callback on the receive thread, which cannot join itself; the thread is parked
  // in retired for addObserver or the destructor to join.
  if (stopping->thread.get_id() == me) {
    std::lock_guard lock(state_->mutex);
    state_->retired.push_back(std::move(stopping->thread));
    return;
  }
  stopping->thread.join();
}

void DarwinNotificationCenter::deliverPending() {
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard lock(state_->mutex);
    receiver = state_->receiver;
  }
  // On the receive thread the ticket would never be served, so the call returns at once. With no
  // receiver there is nothing to catch up on.
  if (!receiver || receiver->threadId == std::this_thread::get_id()) return;
  std::unique_lock lock(receiver->flushMutex);
  if (receiver->ended) return;
  // The ticket is taken and the poke sent while flushMutex is held. The thread's snapshot of
  // flushAsked, taken under the same mutex after it reads the eventfd, therefore includes this
  // ticket.
  const std::uint64_t ticket = ++receiver->flushAsked;
  receiver->poke();
  receiver->flushed.wait(lock, [&] { return receiver->ended || receiver->flushServed >= ticket; });
}

void DarwinNotificationCenter::postNotification(std::string_view name) {
  const auto dir = directory();
  std::error_code error;
  // Any listing failure, a missing directory included, makes posting a no-op.
  auto names = contentsOfDirectory(dir, error);
  if (!names) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  for (const auto& file : *names) {
    if (file.size() <= socketSuffix.size() || !file.ends_with(socketSuffix)) continue;
    const auto path = dir / file;
    sockaddr_un addr;
    if (!fillAddress(path, addr)) continue;
    // The send does not block, so a receiver whose queue is full misses this notification instead
    // of stalling the poster.
    ssize_t n = ::sendto(fd, name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (n < 0 && errno == ECONNREFUSED) ::unlink(path.c_str());  // its process is gone
  }
  ::close(fd);
}

}  // namespace kestrel::foundation
