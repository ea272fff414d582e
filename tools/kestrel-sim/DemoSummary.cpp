/*
 * Turns a finished demo run into its findings, its verdict and two reports. findingsIn() checks
 * that radio.wav and last-frame.jpg are whole and reads app-report.plist into optional fields.
 * verdict() walks the failures in order and returns the first one. summaryJson() and
 * summaryLines() render the same findings, as JSON and as text for people. Callers are expected to
 * pass verdict()'s result to summaryJson() as `reason`.
 */
#include "tools/kestrel-sim/DemoSummary.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "platform/rtc/WavFile.h"

namespace kestrel::sim {

namespace {

namespace fs = std::filesystem;
using foundation::Value;

// Compared as a whole vector, so a missing, extra or reordered event fails the verdict, and so
// does an absent list.
const std::vector<std::string> kExpectedEvents{"onBroadcastStarted", "onBroadcastStopped"};

// A nested lookup, for example "screen" then "width"; null when either the dictionary or the key
// is missing.
const Value* at(const Value& report, const char* dict, const char* key) {
  const Value* d = report.find(dict);
  return d ? d->find(key) : nullptr;
}

// Absent both when the key is missing and when asInteger() yields nothing for the value found.
std::optional<std::int64_t> integerAt(const Value& report, const char* dict, const char* key) {
  const Value* v = at(report, dict, key);
  return v ? v->asInteger() : std::nullopt;
}

bool isJpeg(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[3] = {};
  in.read(reinterpret_cast<char*>(head), 3);
  // `in` is false when fewer than three bytes could be read, so a missing or short file never
  // counts.
  return in && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// Whether `file` is a WAV file whose header reads whole.
bool isWav(const fs::path& file) {
  // The error text is dropped; only whether the header opens decides.
  std::string error;
  return rtc::WavReader::open(file.string(), error) != nullptr;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "null";
}

std::string json(const std::optional<double>& v, int decimals) {
  // NaN and infinity have no JSON form, so they are written as null; 29.97 with 2 decimals gives
  // "29.97".
  if (!v || !std::isfinite(*v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, *v);
  return buf;
}

std::string json(const std::optional<bool>& v) {
  return v ? (*v ? "true" : "false") : "null";
}

// Writes ["a", "b"] with each element escaped; an absent list gives null and an empty one gives
// [].
std::string json(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < v->size(); ++i) out += (i ? ", " : "") + jsonString((*v)[i]);
  return out + "]";
}

// A reported number as shown to the user: "?" when the app did not report it.
std::string shown(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "?"; }

}  // namespace

DemoFindings findingsIn(const fs::path& out) {
  DemoFindings found;
  // Both file checks come before the report is read, so they are set even when the app left no
  // report.
  found.radioWhole = isWav(out / "radio.wav");
  found.frameWhole = isJpeg(out / "last-frame.jpg");
  const std::optional<Value> report = foundation::readPropertyList(out / "app-report.plist");
  if (!report) return found;
  const Value& r = *report;
  found.reported = true;
  if (const Value* v = r.find("isSupported")) found.isSupported = v->asBoolean();
  // `events` is present, even when empty, whenever the report holds an array; entries that are not
  // text are skipped, so ["a", 3] gives ["a"].
  if (const Value* e = r.find("events"); e && e->asArray()) {
    found.events.emplace();
    for (const auto& name : *e->asArray())
      if (name.asText()) found.events->push_back(*name.asText());
  }
  // Each numeric field stays absent when its dictionary or key is missing, which summaryJson
  // writes as null.
  found.framesReceived = integerAt(r, "screen", "framesReceived");
  if (const Value* v = at(r, "screen", "framesPerSecond")) found.framesPerSecond = v->asReal();
  found.frameWidth = integerAt(r, "screen", "width");
  found.frameHeight = integerAt(r, "screen", "height");
  found.blocks = integerAt(r, "radio", "blocks");
  found.blocksFiltered = integerAt(r, "radio", "blocksFiltered");
  found.sampleRate = integerAt(r, "radio", "sampleRate");
  found.channels = integerAt(r, "radio", "channels");
  return found;
}

std::string verdict(const AppRun& run, const DemoFindings& found) {
  if (!run.error.empty()) return run.error;
  if (run.timedOut) return "the app did not finish within 50 seconds";
  if (run.endSignal) return "the app was ended by " + signalName(run.endSignal);
  // The app's last output line explains the status: status 2 with last line "boom" gives "the app
  // ended with status 2: boom".
  if (run.exitStatus && *run.exitStatus != 0)
    return "the app ended with status " + std::to_string(*run.exitStatus) +
           (run.tail.empty() ? "" : ": " + run.tail.back());
  if (!found.reported) return "the app left no report (app-report.plist)";
  // A missing isSupported counts as false.
  if (!found.isSupported.value_or(false)) return "ScreenBroadcast.isSupported was false";
  if (found.events != kExpectedEvents)
    return "the module's events were not onBroadcastStarted, onBroadcastStopped";
  // A missing count counts as zero and fails.
  if (found.framesReceived.value_or(0) <= 0) return "no screen frame reached the capturer";
  if (found.blocksFiltered.value_or(0) <= 0) return "the radio effect filtered no block";
  if (!found.frameWhole) return "no last frame (last-frame.jpg)";
  if (!found.radioWhole) return "no radio effect output (radio.wav)";
  return {};
}

std::string summaryJson(const AppRun& run, const DemoFindings& found, const std::string& reason,
                        double seconds, const fs::path& out) {
  // Exit status 0 is present and written as 0. A signal is written as 128 plus its number
  // (SIGTERM, 15, gives 143), the way a shell reports it. With neither, the field is null.
  const std::optional<std::int64_t> appStatus =
      run.exitStatus ? std::optional<std::int64_t>(*run.exitStatus)
      : run.endSignal ? std::optional<std::int64_t>(128 + run.endSignal)
                      : std::nullopt;
  std::ostringstream s;
  // `ok` follows `reason` alone: true exactly when the verdict was empty.
  s << "{\n  \"ok\": " << (reason.empty() ? "true" : "false") << ",\n"
    << "  \"reason\": " << (reason.empty() ? "null" : jsonString(reason)) << ",\n"
    << "  \"appExitStatus\": " << json(appStatus) << ",\n"
    << "  \"durationSeconds\": " << json(seconds, 2) << ",\n"
    << "  \"isSupported\": " << json(found.isSupported) << ",\n"
    << "  \"events\": " << json(found.events) << ",\n"
    << "  \"framesReceived\": " << json(found.framesReceived) << ",\n"
    << "  \"framesPerSecond\": " << json(found.framesPerSecond, 2) << ",\n"
    << "  \"frameWidth\": " << json(found.frameWidth) << ",\n"
    << "  \"frameHeight\": " << json(found.frameHeight) << ",\n"
    << "  \"radio\": {\"blocks\": " << json(found.blocks)
    << ", \"blocksFiltered\": " << json(found.blocksFiltered)
    << ", \"sampleRate\": " << json(found.sampleRate) << ", \"channels\": " << json(found.channels)
    << ", \"output\": " << (found.radioWhole ? jsonString((out / "radio.wav").string()) : "null")
    << "},\n"
    << "  \"lastFrame\": "
    << (found.frameWhole ? jsonString((out / "last-frame.jpg").string()) : "null") << ",\n"
    << "  \"appLog\": " << jsonString((out / "app.log").string()) << "\n}\n";
  return s.str();
}

std::string summaryLines(const DemoFindings& found, const fs::path& out) {
  // With no report, every measured field is absent, so nothing is shown.
  if (!found.reported) return {};
  std::string events;
  for (const auto& e : found.events.value_or(std::vector<std::string>{}))
    events += (events.empty() ? "" : ", ") + e;
  // Stays "?" when the app did not report a rate; otherwise one decimal, so 29.97 shows as "30.0".
  char fps[32] = "?";
  if (found.framesPerSecond) std::snprintf(fps, sizeof fps, "%.1f", *found.framesPerSecond);
  const std::string supported = found.isSupported ? (*found.isSupported ? "true" : "false") : "?";
  return "  ScreenBroadcast.isSupported: " + supported + "\n" +
         "  radio effect: " + shown(found.blocksFiltered) + " of " + shown(found.blocks) +
         " blocks filtered (" + shown(found.sampleRate) + " Hz, " + shown(found.channels) +
         " ch) -> " + (found.radioWhole ? (out / "radio.wav").string() : "(none)") + "\n" +
         "  module events: " + (events.empty() ? "(none)" : events) + "\n" +
         "  screen frames: " + shown(found.framesReceived) + " received, " + fps +
         " per second, " + shown(found.frameWidth) + "x" + shown(found.frameHeight) + "; last -> " +
         (found.frameWhole ? (out / "last-frame.jpg").string() : "(none)") + "\n";
}

}  // namespace kestrel::sim
