// An input that cannot be read again from its start (a pipe, a terminal), copied whole into an
// unnamed file in the staging folder (see Staging), so that it can then be read, read again and
// copied like any file: a reader opens the copy exactly as it opens a file, and finds there the
// input's bytes, all of them and nothing more.
// Threads: any; each call uses only its own descriptors.
#pragma once

#include <string>

namespace kestrel::rtc {

// Reads `pipe` (which stays the caller's) to its end into a new unnamed file in the staging
// folder. Answers that file: read-write, close-on-exec, its offset at its first byte, the
// caller's to close. -1 with the reason on failure: the pipe's read error, or the staging folder's
// message, e.g. `cannot stage it in "/tmp": No space left on device`, whether the copy could not
// be made at all or filled the folder part way.
int copyWhole(int pipe, std::string& error);

}  // namespace kestrel::rtc
