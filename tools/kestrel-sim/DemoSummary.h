// What a demo run found, and the one verdict on it: the app's own record (app-report.plist), the
// results it left in DIR, and how its processes ended.
//
// A field is known only when the app reported it: a run whose app left no report (it failed, or
// was ended, before its flow's end) has every reported field absent, and summary.json says null
// for it, never a false or 0 that would read as a fact. Likewise `lastFrame` and the radio
// `output` name a file only when DIR holds it whole.
// The verdict is the run's first failure, in the order the run meets them: the app not started
// or its processes not ended, the time limit, a signal that ended the app, its exit status, no
// report, then what the report and the results show; empty when the flow completed.
// Threads: any; plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/kestrel-sim/DemoProcess.h"

namespace kestrel::sim {

struct DemoFindings {
  bool reported = false;  // the app left a report that reads
  std::optional<bool> isSupported;
  std::optional<std::vector<std::string>> events;
  std::optional<std::int64_t> framesReceived, frameWidth, frameHeight;
  std::optional<double> framesPerSecond;
  std::optional<std::int64_t> blocks, blocksFiltered, sampleRate, channels;
  bool radioWhole = false;  // DIR/radio.wav reads as a WAV file
  bool frameWhole = false;  // DIR/last-frame.jpg is a JPEG
};

// Reads what the app left in `out`.
DemoFindings findingsIn(const std::filesystem::path& out);

// The run's first failure; empty when the flow completed.
std::string verdict(const AppRun& run, const DemoFindings& found);

// summary.json's text.
std::string summaryJson(const AppRun& run, const DemoFindings& found, const std::string& reason,
                        double seconds, const std::filesystem::path& out);

// The lines that show what the app measured, for a run whose app reported (none otherwise).
std::string summaryLines(const DemoFindings& found, const std::filesystem::path& out);

}  // namespace kestrel::sim
