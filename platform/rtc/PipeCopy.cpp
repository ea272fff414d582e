#include "platform/rtc/PipeCopy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/rtc/BufferedWriter.h"
#include "platform/rtc/Staging.h"

namespace kestrel::rtc {

int copyWhole(int pipe, std::string& error) {
  const Staging staging = Staging::find("it");
  if (!staging.check(error)) return -1;
  const int copy = staging.open();
  if (copy < 0) {
    error = staging.failure(std::strerror(errno));
    return -1;
  }
  const auto fail = [&](std::string reason) {
    ::close(copy);
    error = std::move(reason);
    return -1;
  };
  BufferedWriter store(copy);  // writes with pwrite: the copy's offset stays at its first byte
  std::vector<char> piece(std::size_t{1} << 16);
  for (;;) {
    const ssize_t got = ::read(pipe, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (got == 0) break;
    if (store.write(piece.data(), static_cast<std::size_t>(got)) != static_cast<std::size_t>(got))
      return fail(staging.failure(std::strerror(store.failure())));
  }
  // The last bytes are in the copy only once the store is flushed.
  if (!store.flush()) return fail(staging.failure(std::strerror(store.failure())));
  return copy;
}

}  // namespace kestrel::rtc
