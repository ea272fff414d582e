// kestrel-sim radio with IN through a pipe against the same IN from a path: reading IN through a
// pipe never changes the result. Every IN of a generated table (each encoding kestrel-sim reads, at
// rates the effect filters and one it leaves alone, whole, cut short, with a live writer's sizes,
// over 64 MiB, and an RF64 file whose data size is the largest there is) gives, piped, the same
// OUT byte for byte, the same exit status and the same lines but for IN's name.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tools/SimFixture.h"

namespace kestrel {
namespace {

struct SimPipe : Sim {};

// Compared without printing the bytes.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got.size() << " bytes, not the " << want.size() << " expected";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// `frames` frames of `channels` channels of a noisy tone in `format`, written by libsndfile.
void writeSound(const std::string& path, int format, int rate, int channels, std::int64_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(f) << sf_strerror(nullptr);
  std::vector<double> block(static_cast<std::size_t>(65536 * channels));
  std::uint32_t noise = 12345;
  for (std::int64_t done = 0; done < frames;) {
    const std::int64_t n = std::min<std::int64_t>(65536, frames - done);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n * channels); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double t = double(done) + double(i) / channels;
      block[i] = 0.5 * std::sin(0.0123 * t) + 0.2 * (double(noise >> 8) / (1 << 24) - 0.5);
    }
    ASSERT_EQ(sf_writef_double(f, block.data(), n), n);
    done += n;
  }
  ASSERT_EQ(sf_close(f), 0);
}

void putLe32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Where a RIFF file's chunk `id` starts (its id), or npos.
std::size_t riffChunk(const std::string& bytes, const char* id) {
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    if (bytes.compare(at, 4, id) == 0) return at;
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[at + 4 + i]);
    at += 8 + std::size_t{size} + (size & 1);
  }
  return std::string::npos;
}

enum class Shape { whole, cut, live };

struct Row {
  std::string name, extension;
  std::function<void(const std::string& path)> make;
};

// The table: every encoding the README names, at 8000 and 48000 Hz (filtered) and 22050 Hz (a
// copy), each whole, cut within its sound data, and (RIFF WAV) with 0xFFFFFFFF as its RIFF and data
// sizes, as a writer that does not know its length leaves them; then the long and odd ones.
std::vector<Row> table() {
  struct Encoding {
    std::string name;
    int format, channels;
  };
  const Encoding encodings[] = {
      {"16-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
      {"24-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2},
      {"32-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1},
      {"32-bit float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
      {"64-bit float", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1},
      {"u-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1},
      {"A-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2},
      {"IMA ADPCM", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2},
      {"MS ADPCM", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 1},
      {"GSM 6.10", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1},
      {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
      {"AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
  };
  std::vector<Row> rows;
  for (const auto& e : encodings)
    for (const int rate : {8000, 48000, 22050})
      for (const Shape shape : {Shape::whole, Shape::cut, Shape::live}) {
        const int container = e.format & SF_FORMAT_TYPEMASK;
        if (shape == Shape::live && container != SF_FORMAT_WAV) continue;
        const char* shapeName = shape == Shape::whole ? "whole"
                                : shape == Shape::cut ? "cut"
                                                      : "live";
        const std::string extension = container == SF_FORMAT_FLAC   ? ".flac"
                                      : container == SF_FORMAT_AIFF ? ".aiff"
                                                                    : ".wav";
        rows.push_back({e.name + ", " + std::to_string(rate) + " Hz, " + shapeName, extension,
                        [=](const std::string& path) {
                          // A third of a second and a part block: the last block is padded.
                          writeSound(path, e.format, rate, e.channels, rate / 3 + 37);
                          if (shape == Shape::whole) return;
                          std::string bytes = Sim::slurp(path);
                          if (shape == Shape::cut) {
                            bytes.resize(bytes.size() * 3 / 5);
                          } else {
                            const std::size_t data = riffChunk(bytes, "data");
                            ASSERT_NE(data, std::string::npos);
                            putLe32(bytes, 4, 0xFFFFFFFFu);
                            putLe32(bytes, data + 4, 0xFFFFFFFFu);
                          }
                          std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                        }});
      }
  // Longer than any piece it is read or copied in: a copy, so the run stays short.
  rows.push_back({"16-bit PCM, 22050 Hz, over 64 MiB", ".wav", [](const std::string& path) {
                    writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 2,
                               (std::int64_t{64} << 20) / 4 + 22050);
                  }});
  // An RF64 file whose ds64 chunk gives the largest data size there is, far beyond its bytes.
  for (const int rate : {8000, 22050})
    rows.push_back({"RF64, " + std::to_string(rate) + " Hz, data size 2^63-1", ".wav",
                    [=](const std::string& path) {
                      writeSound(path, SF_FORMAT_RF64 | SF_FORMAT_PCM_16, rate, 1, rate / 3 + 37);
                      std::string bytes = Sim::slurp(path);
                      const std::size_t ds64 = riffChunk(bytes, "ds64");
                      ASSERT_NE(ds64, std::string::npos);
                      putLe32(bytes, ds64 + 16, 0xFFFFFFFFu);  // the data size's low half
                      putLe32(bytes, ds64 + 20, 0x7FFFFFFFu);  // and its high half
                      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                    }});
  return rows;
}

TEST_F(SimPipe, APipedInGivesWhatTheSameInGivesFromAPath) {
  fs::create_directory(dir / "stage");
  for (const Row& row : table()) {
    SCOPED_TRACE(row.name);
    const std::string in = file("in" + row.extension);
    const std::string out = file("out" + row.extension);
    row.make(in);
    if (::testing::Test::HasFatalFailure()) return;
    // Room for IN's copy and OUT, not for a run that reads on past IN's bytes: that fails instead
    // of filling TMPDIR.
    const std::string bounded = "TMPDIR=" + file("stage") + " prlimit --fsize=" +
                                std::to_string(4 * fs::file_size(in) + (1 << 20));
    const auto result = [&](const Outcome& r, const std::string& name) {
      const std::string bytes = fs::exists(out) ? slurp(out) : "(no OUT)";
      fs::remove(out);
      return std::tuple{r.status, r.signal, replaceAll(r.out, name, "IN"),
                        replaceAll(r.err, name, "IN"), bytes};
    };
    const auto [status, signal, stdoutText, stderrText, bytes] =
        result(run("radio " + in + " " + out, bounded), in);
    const auto [pipedStatus, pipedSignal, pipedStdout, pipedStderr, pipedBytes] =
        result(run("radio /dev/stdin " + out, "cat " + in + " | " + bounded), "/dev/stdin");
    EXPECT_EQ(pipedStatus, status);
    EXPECT_EQ(pipedSignal, signal);
    EXPECT_EQ(pipedStdout, stdoutText);
    EXPECT_EQ(pipedStderr, stderrText);
    EXPECT_TRUE(sameBytes(pipedBytes, bytes));
    EXPECT_TRUE(fs::is_empty(dir / "stage")) << "IN's copy was left in TMPDIR";
    // A whole IN is one kestrel-sim reads: the table compares real runs, not two refusals.
    if (row.name.find("whole") != std::string::npos) {
      EXPECT_EQ(status, 0) << stderrText;
    }
    fs::remove(in);
  }
}

}  // namespace
}  // namespace kestrel
