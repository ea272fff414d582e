// kestrel-sim radio IN.wav OUT.wav: the JavaScript side switches "RadioEq" on through the
// native-module framework, then the media client's render path plays IN through its registered
// processors in 10 ms blocks and writes OUT in IN's format, rate and channel count.
//
// OUT is put in place as rtc::OutputFile puts files: a link is followed, a FIFO or character
// device such as /dev/stdout is written into, a file in a folder that takes no new name is
// rewritten in place; a directory, socket, block device or file the caller may not write is
// refused before IN is read, and OUT that is IN under any name before anything is written.
// At a rate the radio effect leaves alone, OUT is a copy of IN's bytes.
// A run that ends by SIGINT, SIGTERM, SIGHUP or SIGQUIT leaves OUT as it was; one that exits 0 has
// put the whole of OUT in place. A stop while OUT is put in place waits until it is done, and the
// run then ends at once with status 0 (or, should putting it in place fail, by that stop); so
// does a stop that comes later, so a stalled reader of its lines cannot keep it from stopping.
// "wrote …" gives the frames OUT holds as it reads back: where the encoding fills out its last
// block (IMA and MS ADPCM, GSM 6.10) that may be more than IN gave.
// Besides "wrote …", one line on stderr tells when IN was cut short of what its header promises,
// and when its rate is one the radio effect leaves alone, so that OUT is IN unchanged; neither
// changes the exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "modules/radio-eq/ios/RadioEqModule.h"
#include "modules/radio-eq/ios/RadioEqProcessor.h"
#include "platform/host/ModuleRegistry.h"
#include "platform/rtc/AudioProcessingManager.h"
#include "platform/rtc/OutputFile.h"
#include "platform/rtc/RenderPlayer.h"
#include "tools/kestrel-sim/Subcommands.h"

namespace kestrel::sim {

namespace {

// Whether `path` is this process's standard output (e.g. /dev/stdout into a pipe).
bool isStandardOutput(const std::string& path) {
  struct stat out {};
  struct stat named {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &named) == 0 &&
         out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

}  // namespace

const Subcommand kRadio{"radio", "radio IN.wav OUT.wav",
                        "filter IN through the radio voice effect into OUT", &runRadio};

int runRadio(std::span<const std::string> args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return usageHelp(kRadio);
  if (args.size() != 2 || args[0].empty() || args[1].empty()) return usageError(kRadio);
  const std::string& in = args[0];
  const std::string& out = args[1];

  // The app's launch: the media client is linked in, the module framework creates the modules.
  rtc::AudioProcessingManager::registerClass();
  host::ModuleRegistry modules({radio::RadioEqModule::provider()});
  host::JsResult enabled = modules.call("RadioEq", "setEnabled", {true});
  if (!enabled.ok()) {
    std::fprintf(stderr, "kestrel-sim radio: %s\n", enabled.error.c_str());
    return 1;
  }

  // Once OUT is in place the run's work is done: a stop from then on ends it at once as the
  // success it is, even while a line of ours waits on a stalled stream. A run that ends by a
  // stop's signal never leaves a new OUT.
  rtc::OutputFile::endStopsInSuccessAfterCommit();
  // The summary must not follow the sound file into the same stream.
  std::FILE* summaryTo = isStandardOutput(out) ? stderr : stdout;
  std::string error;
  // The effect takes a block's rate from its length, so it is the block that decides.
  const auto filters = [](std::int64_t blockFrames) {
    return radio::RadioEqProcessor::supportedRates().contains(blockFrames * 100);
  };
  auto played = rtc::RenderPlayer::play(
      rtc::AudioProcessingManager::shared()->renderPath(), in, out, error,
      [&](const rtc::WavFormat&, std::int64_t blockFrames) { return !filters(blockFrames); });
  modules.teardown();
  if (!played) {
    std::fprintf(stderr, "kestrel-sim radio: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(summaryTo, "kestrel-sim radio: wrote %s (%lld frames, %s)\n", out.c_str(),
               static_cast<long long>(played->outputFrames), played->format.describe().c_str());
  if (played->headerFrames && played->frames < *played->headerFrames)
    std::fprintf(stderr,
                 "kestrel-sim radio: %s ends after %lld of the %lld frames its header promises\n",
                 in.c_str(), static_cast<long long>(played->frames),
                 static_cast<long long>(*played->headerFrames));
  if (played->copied)
    std::fprintf(stderr,
                 "kestrel-sim radio: %lld Hz is not a rate the radio effect filters: %s is %s "
                 "unchanged\n",
                 static_cast<long long>(played->format.sampleRate), out.c_str(), in.c_str());
  return 0;
}

}  // namespace kestrel::sim
