// The demo's own lines on its standard output and error, written so that they never keep a stop
// from ending the run: a stream that does not take a line (a pipe whose reader does not read, a
// pager left waiting) is waited for together with the signals, and a line is written only once
// poll says the stream takes it, at most PIPE_BUF bytes at a time (so that the write does not
// wait). The streams stay as the caller opened them (no O_NONBLOCK on a description that others
// share).
//
// say(): before any stop has come, waits as long as the stream needs, pausing with job control,
// and answers `stopped` as soon as a stop comes. Once the run is stopping, a line waits at most
// a second and is then dropped, so that a stop ends the run in about that much more. A reader that is gone answers `lost` (EPIPE); any other
// failure of the stream (a full disk, /dev/full) drops the line (`failed`): the demo's results
// and its exit status speak for it.
// Threads: the main thread, as DemoSignals.
#pragma once

#include <string_view>

#include "tools/kestrel-sim/DemoSignals.h"

namespace kestrel::sim {

enum class Said { written, stopped, lost, failed };

Said say(int fd, std::string_view line, DemoSignals& signals);

}  // namespace kestrel::sim
