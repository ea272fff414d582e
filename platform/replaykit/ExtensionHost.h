// The broadcast service's side of a broadcast upload extension process: the extension
// executable's main.
//
// runBroadcastUploadExtension makes the principal class named in the main bundle's Info.plist
// (NSExtension / NSExtensionPrincipalClass; registered in the object runtime with a factory,
// a subclass of RPBroadcastSampleHandler), then, on the service thread
// "kestrel.broadcast.service", calls broadcastStarted and feeds video sample buffers from
// synthetic screen frames, paced in real time by their presentation time stamps (late frames are
// skipped, as a screen does).
//
// The broadcast ends:
//   - SIGINT, SIGTERM or the end of --seconds N: the user stopped it; broadcastFinished is called
//     on the service thread, and the process exits with status 0;
//   - finishBroadcastWithError (from any thread): the error's localized description is written
//     as one line on stderr and the process exits with the error's code as its status (no
//     broadcastFinished follows).
// --help (or -h) prints the usage line on stdout and exits 0. Bad options exit with status 64, a
// line that names the first bad one (unknown, without its value, or with a bad value) and the
// usage line; a missing or unusable principal class with status 70 and one line on stderr (with
// the reason when the Info.plist cannot be read). The process ends with _Exit once the service
// thread has stopped, so threads of the extension still running then do not delay it.
//
// Options: --width W, --height H (default 1170 x 2532), --format nv12|bgra (default nv12),
// --fps N (default 60), --seconds N (default: until stopped).
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/replaykit/SyntheticScreen.h"

namespace kestrel::replaykit {

struct ExtensionOptions {
  ScreenFormat screen;
  std::optional<double> seconds;
};

// Parses the options (without the program name); none with `error` set when they are bad.
std::optional<ExtensionOptions> parseExtensionOptions(const std::vector<std::string>& args,
                                                      std::string& error);

// The signals by which the user stops a broadcast: SIGINT and SIGTERM. The broadcast service
// starts the extension with them blocked and its host takes them; inline, so that the service
// shares the list without linking the host.
inline sigset_t broadcastStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Blocks SIGINT and SIGTERM in the calling thread and every thread made after it, so that a stop
// sent at any moment stays pending until the host takes it. The extension's main calls it before
// anything else (the broadcast service also starts the process with both blocked).
void blockStopSignals();

// The extension process's main. Blocks SIGINT and SIGTERM first (again); call it before making
// threads.
int runBroadcastUploadExtension(int argc, char** argv);

}  // namespace kestrel::replaykit
