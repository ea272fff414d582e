#include "platform/rtc/ScreenCapturer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

// GCC's -Wnull-dereference misfires inside asio's inlined reactor code (a thread-info pointer
// that is never null on the paths that reach it).
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>

#include "platform/foundation/ThreadLabel.h"
#include "platform/rtc/ScreenFrameReader.h"

namespace kestrel::rtc {

using asio::local::stream_protocol;

struct ScreenCapturer::State {
  std::string path;
  std::shared_ptr<VideoTrack> track;
  asio::io_context context{1};
  stream_protocol::acceptor acceptor{context};
  stream_protocol::socket socket{context};
  std::array<std::uint8_t, 65536> buffer{};
  std::unique_ptr<ScreenFrameReader> reader;
  dev_t fileDevice = 0;
  ino_t fileInode = 0;
  bool finished = false;  // capturer thread only (or before it starts / after it is joined)
  std::atomic<bool> listening{false};
  std::atomic<bool> connected{false};
  std::thread thread;

  // Asio accepts with accept(2), whose descriptor would pass to any process spawned meanwhile:
  // the connection is taken with accept4 and SOCK_CLOEXEC once the listener is readable.
  void accept() {
    acceptor.async_wait(stream_protocol::acceptor::wait_read, [this](const std::error_code& error) {
      if (error) {
        if (error != asio::error::operation_aborted) finish();
        return;
      }
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Gone before it was taken, or interrupted: wait for the next one.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          accept();
          return;
        }
        finish();
        return;
      }
      std::error_code assigned;
      socket.assign(stream_protocol(), fd, assigned);
      if (assigned) {
        ::close(fd);
        finish();
        return;
      }
      connected = true;
      reader = std::make_unique<ScreenFrameReader>(
          ScreenFrameReader::Sink{[this](VideoFrame frame, std::vector<std::uint8_t> jpeg) {
                                    track->deliver(std::move(frame), std::move(jpeg));
                                  },
                                  [this] { track->dropFrame(); }});
      read();
    });
  }

  void read() {
    socket.async_read_some(asio::buffer(buffer),
                           [this](const std::error_code& error, std::size_t length) {
                             if (error) {
                               finish();
                               return;
                             }
                             if (!reader->feed(buffer.data(), length)) {
                               finish();  // not a stream of frame messages: hang up
                               return;
                             }
                             read();
                           });
  }

  void stopListening() {
    if (!listening.exchange(false)) return;
    std::error_code ignored;
    acceptor.close(ignored);
    // Remove the socket file only if it is still ours (a newer capturer may have replaced it).
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == fileDevice &&
        info.st_ino == fileInode)
      ::unlink(path.c_str());
  }

  void finish() {
    if (finished) return;
    finished = true;
    std::error_code ignored;
    socket.close(ignored);
    connected = false;
    stopListening();
    track->end();
  }
};

std::unique_ptr<ScreenCapturer> ScreenCapturer::listen(const std::string& socketPath,
                                                       std::shared_ptr<VideoTrack> track) {
  if (!track || socketPath.empty()) return nullptr;
  auto state = std::make_unique<State>();
  state->path = socketPath;
  state->track = std::move(track);

  struct stat existing {};
  if (::lstat(socketPath.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return nullptr;  // not ours to replace
    ::unlink(socketPath.c_str());
  }

  std::error_code error;
  stream_protocol::endpoint endpoint;
  try {
    endpoint = stream_protocol::endpoint(socketPath);  // throws for a path that does not fit
  } catch (const std::exception&) {
    return nullptr;
  }
  // Close-on-exec from the start (Asio's open() does not set it): an extension the app spawns
  // must not hold the app's listener.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return nullptr;
  state->acceptor.assign(endpoint.protocol(), listener, error);
  if (error) {
    ::close(listener);
    return nullptr;
  }
  state->acceptor.bind(endpoint, error);
  if (error) return nullptr;
  // Owner only, before anyone can connect: connections need listen().
  struct stat bound {};
  if (::chmod(socketPath.c_str(), 0600) != 0 || ::lstat(socketPath.c_str(), &bound) != 0) {
    ::unlink(socketPath.c_str());
    return nullptr;
  }
  state->fileDevice = bound.st_dev;
  state->fileInode = bound.st_ino;
  state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    ::unlink(socketPath.c_str());
    return nullptr;
  }
  state->listening = true;
  state->accept();

  State* raw = state.get();
  try {
    state->thread = std::thread([raw] {
      foundation::setCurrentThreadLabel("kestrel.rtc.screen-capture");
      raw->context.run();
    });
  } catch (const std::system_error&) {
    state->stopListening();
    return nullptr;
  }
  return std::unique_ptr<ScreenCapturer>(new ScreenCapturer(std::move(state)));
}

ScreenCapturer::ScreenCapturer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ScreenCapturer::~ScreenCapturer() { stop(); }

void ScreenCapturer::stop() {
  if (!state_->thread.joinable()) return;
  asio::post(state_->context, [state = state_.get()] { state->finish(); });
  state_->thread.join();
}

bool ScreenCapturer::isListening() const { return state_->listening; }

bool ScreenCapturer::hasConnection() const { return state_->connected; }

const std::string& ScreenCapturer::socketPath() const { return state_->path; }

}  // namespace kestrel::rtc
