// Helpers for the frame tests: short temporary folders, raw listening sockets, descriptor counts,
// polling waits and synthetic screen frames.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/coremedia/SampleBuffer.h"

namespace kestrel::testing {

// A fresh folder under /tmp (short, so socket paths stay well within the limit); removed with
// whatever is left in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kf-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (DIR* dir = ::opendir(path_.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
      }
      ::closedir(dir);
    }
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A listening AF_UNIX stream socket made with plain POSIX calls (-1 on failure).
inline int listenAt(const std::string& path, bool listening = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);  // acceptPending() must not wait
  return fd;
}

// Accepts a pending connection without waiting; -1 when none is pending. The accepted socket
// is blocking.
inline int acceptPending(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

// Polls `done` until it answers true or the limit passes (generous: loaded CI machines).
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A synthetic screen frame: gradients and a block whose place follows `seed`.
inline std::shared_ptr<coremedia::PixelBuffer> screenFrame(coremedia::PixelFormat format,
                                                           std::size_t width, std::size_t height,
                                                           unsigned seed = 0) {
  auto buffer = coremedia::PixelBuffer::create(format, width, height);
  if (!buffer) return nullptr;
  const std::size_t blockX = (seed * 37) % width;
  const std::size_t blockY = (seed * 53) % height;
  auto inBlock = [&](std::size_t x, std::size_t y) {
    return x >= blockX && x < blockX + width / 4 && y >= blockY && y < blockY + height / 4;
  };
  if (format == coremedia::PixelFormat::nv12) {
    for (std::size_t y = 0; y < height; ++y) {
      std::uint8_t* row = buffer->planeData(0) + y * buffer->bytesPerRow(0);
      for (std::size_t x = 0; x < width; ++x)
        row[x] = inBlock(x, y) ? 235 : static_cast<std::uint8_t>(16 + (x + y + seed) % 200);
    }
    for (std::size_t y = 0; y < buffer->planeHeight(1); ++y) {
      std::uint8_t* row = buffer->planeData(1) + y * buffer->bytesPerRow(1);
      for (std::size_t x = 0; x < buffer->planeWidth(1); ++x) {
        row[2 * x] = static_cast<std::uint8_t>(64 + (x * 3) % 128);
        row[2 * x + 1] = static_cast<std::uint8_t>(64 + (y * 5) % 128);
      }
    }
  } else {
    for (std::size_t y = 0; y < height; ++y) {
      std::uint8_t* row = buffer->planeData(0) + y * buffer->bytesPerRow(0);
      for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t* pixel = row + 4 * x;
        bool block = inBlock(x, y);
        pixel[0] = block ? 255 : static_cast<std::uint8_t>((x * 255) / width);
        pixel[1] = block ? 255 : static_cast<std::uint8_t>((y * 255) / height);
        pixel[2] = block ? 255 : static_cast<std::uint8_t>((x + y + seed) % 256);
        pixel[3] = 255;
      }
    }
  }
  return buffer;
}

inline coremedia::SampleBuffer videoSample(std::shared_ptr<coremedia::PixelBuffer> pixels,
                                           std::int64_t frameIndex = 0) {
  return coremedia::SampleBuffer::video(std::move(pixels), coremedia::CMTime::make(frameIndex, 60));
}

}  // namespace kestrel::testing
