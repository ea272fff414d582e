/*
 * Tests the sound-file reader and writer, and the render player built on them, by writing files
 * into a fresh temporary folder and reading them back. Samples are carried on the 16-bit integer
 * scale rather than ±1, so one value can be checked through both the float and the 16-bit
 * encodings. The helpers below create the folder, build a format, write an interleaved buffer and
 * commit it, and read everything back in 64-frame pieces. A writer's output appears only after
 * commit(), and each failure reports its reason through an `error` string.
 */
#include "platform/rtc/WavFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "platform/rtc/AudioBuffer.h"
#include "platform/rtc/RenderPlayer.h"

namespace kestrel::rtc {
namespace {

namespace fs = std::filesystem;
using foundation::Object;
using foundation::Value;

// Gives each test a unique folder: mkdtemp replaces the trailing XXXXXX in place. The destructor
// removes the folder and all it holds, so files a test leaves behind do not reach the next test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kestrel-wav-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
  // Counts only the folder's top-level entries; tests use it to show that a failed or uncommitted
  // write left nothing, not even a temporary file.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

// Only pcm16 selects the 16-bit subtype; every other encoding is written as float. For example,
// format(48000, 2, float32) gives {48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, float32}.
WavFormat format(std::int64_t rate, std::int64_t channels, SampleEncoding e) {
  int sub = e == SampleEncoding::pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT;
  return {rate, channels, SF_FORMAT_WAV | sub, e};
}

// The ASSERTs here return only from this helper, not from the calling test, but their failures are
// still recorded. The frame count is samples / channels, so 6 samples in stereo are 3 frames.
void writeFile(const std::string& path, const WavFormat& f, const std::vector<float>& samples) {
  std::string error;
  auto w = WavWriter::create(path, f, error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(
      w->write(samples.data(), static_cast<std::int64_t>(samples.size()) / f.channels, error));
  ASSERT_TRUE(w->commit(error)) << error;
}

// A value-returning helper cannot use ASSERT, so it uses EXPECT and returns an empty vector when
// the open fails. It reads until read() returns zero or a negative error, and it appends n ×
// channels samples of each filled buffer.
std::vector<float> readAll(const std::string& path, WavFormat* f = nullptr) {
  std::string error;
  auto r = WavReader::open(path, error);
  EXPECT_TRUE(r) << error;
  if (!r) return {};
  if (f) *f = r->format();
  std::vector<float> out, buf(static_cast<std::size_t>(64 * r->format().channels));
  for (std::int64_t n; (n = r->read(buf.data(), 64, error)) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + n * r->format().channels);
  return out;
}

TEST(WavFile, SamplesKeepTheSixteenBitScaleExactly) {
  TempDir dir;
  // These are not integers and lie outside ±1, so the float encoding is expected to return them
  // bit for bit, with no scaling or rounding.
  const std::vector<float> scaled{0.0f, 1.0f, -32768.0f, 32767.0f, 12345.5f, -0.25f};
  writeFile(dir.file("f.wav"), format(48000, 2, SampleEncoding::float32), scaled);
  WavFormat got;
  EXPECT_EQ(readAll(dir.file("f.wav"), &got), scaled);
  EXPECT_EQ(got.encoding, SampleEncoding::float32);
  EXPECT_EQ(got.sampleRate, 48000);
  EXPECT_EQ(got.channels, 2);

  // 16-bit: integers in and out; rounding to nearest (ties to even), saturation, NaN as 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Traced: 1.5→2 and 2.5→2 (ties go to the even value), -1.5→-2, 0.4→0, -0.6→-1, ±40000 saturate
  // to 32767 and -32768, and NaN becomes 0.
  writeFile(dir.file("i.wav"), format(16000, 1, SampleEncoding::pcm16),
            {1.5f, 2.5f, -1.5f, 0.4f, -0.6f, 40000.0f, -40000.0f, nan, -32768.0f, 32767.0f});
  EXPECT_EQ(readAll(dir.file("i.wav")),
            (std::vector<float>{2, 2, -2, 0, -1, 32767, -32768, 0, -32768, 32767}));
}

TEST(WavFile, WriterLeavesNothingWithoutCommitAndFailsCleanly) {
  TempDir dir;
  std::string error;
  {
    auto w =
        WavWriter::create(dir.file("out.wav"), format(8000, 1, SampleEncoding::float32), error);
    ASSERT_TRUE(w);
    std::vector<float> s(80, 1.0f);
    // The writer goes out of scope after a successful write but with no commit(); the count below
    // expects no file to remain.
    ASSERT_TRUE(w->write(s.data(), 80, error));
  }
  EXPECT_EQ(dir.entries(), 0u);
  EXPECT_FALSE(WavWriter::create(dir.file("missing/out.wav"),
                                 format(8000, 1, SampleEncoding::float32), error));
  EXPECT_EQ(error,
            "cannot write \"" + dir.file("missing/out.wav") + "\": No such file or directory");
  EXPECT_FALSE(
      WavWriter::create(dir.path.string(), format(8000, 1, SampleEncoding::float32), error));
  EXPECT_EQ(error, "cannot write \"" + dir.path.string() + "\": is a directory");

  // The reader's message for a missing file is the bare system text, with no "cannot write" style
  // prefix.
  EXPECT_FALSE(WavReader::open(dir.file("none.wav"), error));
  EXPECT_EQ(error, "No such file or directory");
  std::ofstream(dir.file("text.wav")) << "not a sound file";
  EXPECT_FALSE(WavReader::open(dir.file("text.wav"), error));
  EXPECT_NE(error.find("not a readable sound file"), std::string::npos);

  writeFile(dir.file("ok.wav"), format(8000, 1, SampleEncoding::pcm16), {1, 2, 3});
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("ok.wav").c_str(), &st), 0);
  // umask has no read-only query, so the mask is set to 0 to learn it and then put back. The
  // committed file must carry 0666 minus that mask, as a file created normally would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Files longer than the readers' and writers' buffers, moved in 10 ms pieces that do not divide
// them: planar and interleaved calls give the same frames, for mono, stereo and three channels.
TEST(WavFile, PlanarAndInterleavedFramesAgreeAcrossBufferRefills) {
  TempDir dir;
  // 441 does not divide 70000: 158 full pieces cover 69678 frames, and a last piece of 322
  // follows.
  const std::int64_t frames = 70000, piece = 441;
  for (SampleEncoding e : {SampleEncoding::float32, SampleEncoding::pcm16}) {
    for (std::int64_t channels : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + format(8000, channels, e).describe());
      std::vector<float> in(static_cast<std::size_t>(frames * channels));
      for (std::size_t i = 0; i < in.size(); ++i) {
        // Multiplying by the prime 7919 and taking the result modulo 65536 spreads values over the
        // whole range -32768..32767. The float case adds 0.125, so any rounding in that path would
        // show.
        const float v = static_cast<float>((i * 7919) % 65536) - 32768.0f;
        in[i] = e == SampleEncoding::pcm16 ? v : v + 0.125f;
      }
      const std::string path = dir.file("long.wav");

      // Written planar, piece by piece.
      std::string error;
      auto w = WavWriter::create(path, format(8000, channels, e), error);
      ASSERT_TRUE(w) << error;
      // The plane buffers hold one piece each, and they are reused after the write as the
      // destination for readPlanar.
      std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels),
                                             std::vector<float>(piece));
      std::vector<float*> planePointers;
      for (auto& p : planes) planePointers.push_back(p.data());
      for (std::int64_t start = 0; start < frames; start += piece) {
        // This is the full piece except in the last round, where it is 322.
        const std::int64_t n = std::min(piece, frames - start);
        for (std::int64_t f = 0; f < n; ++f)
          for (std::int64_t c = 0; c < channels; ++c)
            planes[c][f] = in[static_cast<std::size_t>((start + f) * channels + c)];
        ASSERT_TRUE(w->writePlanar(planePointers.data(), n, error)) << error;
      }
      ASSERT_TRUE(w->commit(error)) << error;

      // Read back interleaved, and planar piece by piece.
      ASSERT_EQ(readAll(path), in);
      auto r = WavReader::open(path, error);
      ASSERT_TRUE(r) << error;
      std::vector<float> planar;
      for (std::int64_t n; (n = r->readPlanar(planePointers.data(), piece, error)) > 0;) {
        // Every call must return a full piece, unless that call's frames complete the file.
        ASSERT_TRUE(n == piece ||
                    planar.size() + static_cast<std::size_t>(n * channels) == in.size())
            << n;  // a short piece only at the end
        for (std::int64_t f = 0; f < n; ++f)
          for (std::int64_t c = 0; c < channels; ++c) planar.push_back(planes[c][f]);
      }
      ASSERT_EQ(planar, in);
    }
  }
}

// A cut file's header still tells how many frames it was to hold; a file streamed with the
// all-ones "unknown" size, or another container, states no count.
TEST(WavFile, ReaderTellsTheFramesTheHeaderPromises) {
  TempDir dir;
  writeFile(dir.file("whole.wav"), format(8000, 2, SampleEncoding::float32),
            std::vector<float>(2 * 1000, 0.5f));
  // A 16-bit mono file written byte by byte: an odd-sized chunk (padded) before the data chunk,
  // whose size field says `dataBytes`, and 250 frames present.
  const auto cut = [&](const char* name, std::uint32_t dataBytes) {
    std::ofstream f(dir.file(name), std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f << "RIFF";
    u32(4 + 24 + 14 + 8 + 500);
    f << "WAVEfmt ";
    // The fields are: fmt size 16, PCM, 1 channel, 8000 Hz, 16000 bytes per second, 2-byte blocks
    // and 16 bits, so 500 data bytes hold 250 frames.
    u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    f << "note";
    u32(5);
    f << "abcde" << '\0';
    f << "data";
    u32(dataBytes);
    f << std::string(500, '\1');
  };
  // The data size claims 24037 frames, far more than the 250 actually written; the header's
  // promise is still expected to be reported.
  cut("cut.wav", 24037 * 2);
  cut("streamed.wav", 0xFFFFFFFFu);
  writeFile(dir.file("a.aiff"), {8000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SampleEncoding::pcm16},
            std::vector<float>(300, 7.0f));
  struct Case {
    const char* name;
    std::optional<std::int64_t> promised;
    std::size_t samples;
  };
  // whole.wav has 1000 stereo frames, so it holds 2000 samples. For the cut and streamed files,
  // reading stops after the 250 frames that are present.
  for (const Case& c : {Case{"whole.wav", 1000, 2000}, Case{"cut.wav", 24037, 250},
                        Case{"streamed.wav", std::nullopt, 250}, Case{"a.aiff", 300, 300}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto r = WavReader::open(dir.file(c.name), error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->headerFrames(), c.promised);
    EXPECT_EQ(readAll(dir.file(c.name)).size(), c.samples);
  }
}

// Messages name a file's container beside its encoding, in libsndfile's short names: an OUT
// named .wav may hold FLAC or AIFF data.
TEST(WavFile, DescriptionNamesTheContainerAndTheEncoding) {
  TempDir dir;
  struct Case {
    int format;
    SampleEncoding encoding;
    const char* described;
  };
  const Case cases[] = {
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SampleEncoding::pcm16, "WAV, 16-bit PCM"},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SampleEncoding::pcm16, "AIFF, 16-bit PCM"},
      {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SampleEncoding::pcm16, "FLAC, 16-bit PCM"},
      {SF_FORMAT_RF64 | SF_FORMAT_FLOAT, SampleEncoding::float32, "RF64, 32-bit float"},
      {SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, SampleEncoding::other, "WAV, IMA ADPCM"},
      {SF_FORMAT_NIST | SF_FORMAT_PCM_16, SampleEncoding::pcm16, "NIST Sphere, 16-bit PCM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    // Every case overwrites the same file, so each open reads only the format written in that
    // round.
    writeFile(dir.file("x.snd"), {8000, 1, c.format, c.encoding}, std::vector<float>(160, 7.0f));
    std::string error;
    auto r = WavReader::open(dir.file("x.snd"), error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->format().describe(), std::string("8000 Hz, 1 channel, ") + c.described);
  }
}

// No descriptor a reader or writer holds leaks into a program the process starts; a writer into
// a FIFO that is destroyed without commit() writes nothing into it.
TEST(WavFile, DescriptorsAreCloseOnExecAndAnUnfinishedStreamStaysEmpty) {
  TempDir dir;
  const auto open = [] {
    std::set<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
      fds.insert(std::stoi(e.path().filename().string()));
    // The listing holds a descriptor of its own that is closed once the iteration ends, so fcntl
    // fails on it, and this drops it from the set.
    std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });  // the listing's own
    return fds;
  };
  writeFile(dir.file("in.wav"), format(8000, 1, SampleEncoding::pcm16), {1, 2, 3});
  // A FIFO makes the writer stream to a destination it cannot rename into place, unlike the
  // regular file.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Opened for reading and writing, the FIFO's open by the writer does not wait.
  const int fifo = ::open(dir.file("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const std::set<int> before = open();

  std::string error;
  auto reader = WavReader::open(dir.file("in.wav"), error);
  ASSERT_TRUE(reader) << error;
  auto file = WavWriter::create(dir.file("out.wav"), format(8000, 1, SampleEncoding::pcm16), error);
  ASSERT_TRUE(file) << error;
  auto stream = WavWriter::create(dir.file("fifo"), format(8000, 1, SampleEncoding::pcm16), error);
  ASSERT_TRUE(stream) << error;
  std::vector<float> samples(800, 100.0f);
  ASSERT_TRUE(stream->write(samples.data(), 800, error)) << error;
  int opened = 0;
  // Every descriptor opened since `before` must carry FD_CLOEXEC.
  for (int fd : open()) {
    if (before.contains(fd)) continue;
    ++opened;
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd << " is inherited";
  }
  EXPECT_GE(opened, 4);  // the input, the temporary file, the unnamed file and the FIFO

  stream.reset();
  // The reader, and the file writer's file and folder remain.
  EXPECT_EQ(open().size(), before.size() + 3);
  char byte;
  // The test's own O_RDWR descriptor keeps a writer on the FIFO, so an empty read gives EAGAIN
  // rather than end-of-file.
  EXPECT_EQ(::read(fifo, &byte, 1), -1);  // nothing there, and the FIFO still open for writing
  EXPECT_EQ(errno, EAGAIN);
  ::close(fifo);
}

// Records each block it sees and negates channel 0.
class Recorder final : public Object {
 public:
  // Each entry is a copy of channel 0 of one processed block, taken before it is negated. `calls`
  // logs the initialize and release calls.
  std::vector<std::vector<float>> blocks;
  std::vector<std::string> calls;
  const foundation::Class& objectClass() const override {
    // The class is registered once, through a function-local static, on the first objectClass()
    // call.
    static const foundation::Class& cls = []() -> const foundation::Class& {
      auto& c = foundation::Runtime::registerClass("TestRecorderProcessor");
      c.addMethod(std::string(kInitializeSelector), [](Object* self, std::span<const Value> a) {
        static_cast<Recorder*>(self)->calls.push_back("init " + a[0].describe() + " " +
                                                      a[1].describe());
        return Value{};
      });
      c.addMethod(std::string(kProcessSelector), [](Object* self, std::span<const Value> a) {
        auto* block = dynamic_cast<AudioBuffer*>(a[0].asObject().get());
        float* s = block->channel(0);
        // The copy is made before the negation below, so `blocks` keeps the input values.
        static_cast<Recorder*>(self)->blocks.emplace_back(s, s + block->frames());
        for (std::int64_t f = 0; f < block->frames(); ++f) s[f] = -s[f];
        return Value{};
      });
      c.addMethod(std::string(kReleaseSelector), [](Object* self, std::span<const Value>) {
        static_cast<Recorder*>(self)->calls.push_back("release");
        return Value{};
      });
      return c;
    }();
    return cls;
  }
};

TEST(RenderPlayer, PlaysTenMillisecondBlocksAndPadsTheLastOne) {
  TempDir dir;
  std::vector<float> in;
  // Frame f holds f+1 on channel 0 and -f on channel 1. With 982 frames this gives three 441-frame
  // blocks, and the last one has 100 real frames.
  for (int f = 0; f < 441 * 2 + 100; ++f) in.insert(in.end(), {float(f + 1), float(-f)});
  writeFile(dir.file("in.wav"), format(44100, 2, SampleEncoding::pcm16), in);
  ProcessingPath path;
  auto recorder = std::make_shared<Recorder>();
  path.addProcessor(recorder);
  std::string error;
  auto summary = RenderPlayer::play(path, dir.file("in.wav"), dir.file("out.wav"), error);
  ASSERT_TRUE(summary) << error;
  EXPECT_EQ(summary->frames, 441 * 2 + 100);
  EXPECT_EQ(summary->blockFrames, 441);
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"init 44100 2", "release"}));
  ASSERT_EQ(recorder->blocks.size(), 3u);
  // Index 99 of the third block is frame 2·441 + 99 = 981, whose channel-0 value is 982. From
  // index 100 on the block is padding.
  EXPECT_EQ(recorder->blocks[2][99], 982.0f);
  EXPECT_EQ(recorder->blocks[2][100], 0.0f);  // zero padding
  EXPECT_EQ(recorder->blocks[2][440], 0.0f);
  WavFormat outFormat;
  auto out = readAll(dir.file("out.wav"), &outFormat);
  // The output has the input's length, so the padded frames of the last block are not written.
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(outFormat.encoding, SampleEncoding::pcm16);
  EXPECT_EQ(outFormat.sampleRate, 44100);
  // Even indices are channel 0, which the Recorder negated; channel 1 passes through unchanged.
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], i % 2 == 0 ? -in[i] : in[i]) << i;

  // Failures name the file and leave nothing behind.
  EXPECT_FALSE(RenderPlayer::play(path, dir.file("none.wav"), dir.file("x.wav"), error));
  EXPECT_EQ(error, "cannot read \"" + dir.file("none.wav") + "\": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.file("x.wav")));
  EXPECT_FALSE(RenderPlayer::play(path, dir.file("in.wav"), dir.file("no/x.wav"), error));
  EXPECT_EQ(error, "cannot write \"" + dir.file("no/x.wav") + "\": No such file or directory");
  // Only in.wav and out.wav remain: neither failed play left a file behind.
  EXPECT_EQ(dir.entries(), 2u);
}

}  // namespace
}  // namespace kestrel::rtc
