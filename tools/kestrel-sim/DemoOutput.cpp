#include "tools/kestrel-sim/DemoOutput.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tools/kestrel-sim/PollTimeout.h"

namespace kestrel::sim {

namespace {

using Clock = std::chrono::steady_clock;

// How long a line may wait on its stream once the run is stopping.
constexpr auto kStoppingPatience = std::chrono::seconds(1);

}  // namespace

Said say(int fd, std::string_view line, DemoSignals& signals) {
  // A line said while stopping is bounded by time alone: a second stop changes nothing.
  const bool stoppable = signals.stop() == 0;
  const auto deadline = Clock::now() + kStoppingPatience;
  while (!line.empty()) {
    if (!stoppable && Clock::now() >= deadline) return Said::failed;
    pollfd watched[] = {{fd, POLLOUT, 0}, {signals.descriptor(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, stoppable ? -1 : pollTimeout(deadline));
    if (ready < 0 && errno != EINTR) return Said::failed;
    if (ready <= 0) continue;
    if (watched[1].revents) {
      const DemoSignals::Taken taken = signals.take();
      if (taken.jobStop) DemoSignals::pause(taken.jobStop);
      if (stoppable && signals.stop()) return Said::stopped;
    }
    if (!watched[0].revents) continue;
    const ssize_t n = ::write(fd, line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EPIPE) return Said::lost;
    if (n <= 0) return Said::failed;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return Said::written;
}

}  // namespace kestrel::sim
