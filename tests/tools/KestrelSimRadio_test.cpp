// kestrel-sim radio, run as a process on real files; expected outputs come from the filter run
// in-process on the same 10 ms blocks (the filter itself is checked against the independent
// reference in the radio-eq tests).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "modules/radio-eq/ios/RadioEqProcessor.h"
#include "platform/rtc/AudioBuffer.h"
#include "platform/rtc/WavFile.h"
#include "tests/tools/SimFixture.h"

namespace kestrel {
namespace {

// The filter on interleaved 16-bit-scale samples, block by block, the last block zero-padded.
std::vector<float> expected(std::vector<float> in, int rate, int channels) {
  radio::RadioEqProcessor p;
  p.enabled = true;
  const std::int64_t frames = rate / 100;
  const std::int64_t total = static_cast<std::int64_t>(in.size()) / channels;
  auto block = std::make_shared<rtc::AudioBuffer>(channels, frames);
  for (std::int64_t start = 0; start < total; start += frames) {
    for (int c = 0; c < channels; ++c)
      for (std::int64_t f = 0; f < frames; ++f)
        block->channel(c)[f] =
            start + f < total ? in[static_cast<std::size_t>((start + f) * channels + c)] : 0.0f;
    p.process(*block);
    for (int c = 0; c < channels; ++c)
      for (std::int64_t f = 0; f < frames && start + f < total; ++f)
        in[static_cast<std::size_t>((start + f) * channels + c)] = block->channel(c)[f];
  }
  return in;
}

// A 16-bit PCM WAV file written byte by byte, whose data chunk claims `headerFrames` frames
// whatever `samples` holds.
void writeCutWav(const std::string& path, std::uint32_t rate, std::uint32_t headerFrames,
                 const std::vector<std::int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f << "RIFF";
  u32(36 + headerFrames * 2);
  f << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  f << "data";
  u32(headerFrames * 2);
  f.write(reinterpret_cast<const char*>(samples.data()),
          static_cast<std::streamsize>(samples.size() * 2));
}

TEST_F(Sim, FiltersFloatStereoBitForBit) {
  const int frames = 480 * 3 + 123;  // a partial last block
  auto in = signal(static_cast<std::size_t>(frames) * 2, 30000.0);
  for (auto& s : in) s += 0.375f;  // not integral: float samples stay float
  writeWav(file("in.wav"), 48000, 2, SF_FORMAT_FLOAT, in);
  Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "[RadioEq] frame shape: channels=2 frames=480 rate=48000\n");
  rtc::WavFormat f;
  auto out = readWav(file("out.wav"), f);
  EXPECT_EQ(f.encoding, rtc::SampleEncoding::float32);
  EXPECT_EQ(f.sampleRate, 48000);
  EXPECT_EQ(f.channels, 2);
  auto want = expected(in, 48000, 2);
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], want[i]) << i;
}

TEST_F(Sim, FiltersSixteenBitMonoRoundedToNearest) {
  auto in = signal(160 * 5 + 7, 20000.0);
  writeWav(file("in.wav"), 16000, 1, SF_FORMAT_PCM_16, in);
  Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  rtc::WavFormat f;
  auto out = readWav(file("out.wav"), f);
  EXPECT_EQ(f.encoding, rtc::SampleEncoding::pcm16);
  auto want = expected(in, 16000, 1);
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], std::nearbyint(want[i])) << i;
}

// Other encodings go through libsndfile's normalised floats with clipping on write, which keeps
// the high 24 bits of the 32-bit value: a 24-bit PCM sample is 256 times the effect's output,
// rounded down (without clipping it would be rounded to nearest on a slightly smaller scale).
TEST_F(Sim, FiltersTwentyFourBitPcmOntoItsOwnSteps) {
  const int rate = 48000;
  const int frames = 480 * 5 + 7;
  // Steps below the 16-bit scale, and a loud stretch that the effect saturates.
  std::vector<int> raw(static_cast<std::size_t>(frames) * 2);
  std::vector<float> in(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const double loud = i > raw.size() - 200 ? 1.4 : 0.7;
    const int v = static_cast<int>(
        std::clamp(std::lround(loud * 8388607.0 * std::sin(0.013 * double(i)) + double(i % 256)),
                   -8388608L, 8388607L));
    raw[i] = v * 256;  // libsndfile's ints are 32-bit, the 24 bits at the top
    in[i] = static_cast<float>(v) / 256.0f;
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* f = sf_open(file("in.wav").c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(f) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_int(f, raw.data(), frames), frames);
  sf_close(f);

  Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  info = {};
  f = sf_open(file("out.wav").c_str(), SFM_READ, &info);
  ASSERT_TRUE(f) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  std::vector<int> out(raw.size());
  EXPECT_EQ(sf_readf_int(f, out.data(), frames), frames);
  sf_close(f);
  const auto want = expected(in, rate, 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i] / 256, static_cast<int>(std::floor(256.0 * double(want[i])))) << i;
}

TEST_F(Sim, TheBundledVoiceSampleRuns) {
  std::string voice = (testing::sourceFolder() / "fixtures/voice.wav").string();
  Outcome r = run("radio " + voice + " " + file("voice.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  rtc::WavFormat in, out;
  EXPECT_EQ(readWav(voice, in).size(), readWav(file("voice.wav"), out).size());
  EXPECT_EQ(out.sampleRate, in.sampleRate);
  EXPECT_EQ(out.encoding, in.encoding);
}

TEST_F(Sim, FailuresSayWhyAndLeaveNothingBehind) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80, 1000.0));
  std::ofstream(file("text.wav")) << "no sound here";
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {"radio " + file("none.wav") + " " + file("out.wav"),
       "kestrel-sim radio: cannot read \"" + file("none.wav") + "\": No such file or directory\n"},
      {"radio " + file("in.wav") + " " + file("no/out.wav"), "kestrel-sim radio: cannot write \"" +
                                                                 file("no/out.wav") +
                                                                 "\": No such file or directory\n"},
      {"radio " + file("in.wav") + " " + dir.string(),
       "kestrel-sim radio: cannot write \"" + dir.string() + "\": is a directory\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
  }
  Outcome bad = run("radio " + file("text.wav") + " " + file("out.wav"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("kestrel-sim radio: cannot read \"" + file("text.wav") +
                              "\": not a readable sound file",
                          0),
            0u)
      << bad.err;
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1);

  // A header whose 10 ms block cannot exist (1000 channels at 2 GHz): refused, not a crash.
  {
    std::ofstream huge(file("huge.wav"), std::ios::binary);
    auto u32 = [&](std::uint32_t v) { huge.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { huge.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t dataBytes = 4 * 1000 * 2;
    huge << "RIFF";
    u32(36 + dataBytes);
    huge << "WAVEfmt ";
    u32(16), u16(1), u16(1000), u32(2000000000u), u32(0), u16(2000), u16(16);
    huge << "data";
    u32(dataBytes);
    huge << std::string(dataBytes, '\0');
  }
  Outcome huge = run("radio " + file("huge.wav") + " " + file("out.wav"));
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.err.rfind("kestrel-sim radio: cannot read \"" + file("huge.wav") + "\": ", 0), 0u)
      << huge.err;
  EXPECT_EQ(entries(), 3u);  // in.wav, text.wav and huge.wav only

  for (const char* args : {"radio", "radio a.wav", "radio a b c"}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.err, "usage: kestrel-sim radio IN.wav OUT.wav\n");
  }
  // Asked for, the usage is the answer: on standard output, and a success.
  for (const char* args : {"radio --help", "radio -h"}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out,
              "usage: kestrel-sim radio IN.wav OUT.wav\n"
              "filter IN through the radio voice effect into OUT\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("fly").status, 2);
}

// OUT is followed to what it leads to and written there; nothing it names is replaced or removed.
// A regular file is still replaced whole at the end (never half-written) and keeps its mode; a
// FIFO or character device is written into; a directory or socket is refused before IN is read.
TEST_F(Sim, WritesWhereOutLeadsAndReplacesNothing) {
  // Small enough for a FIFO's buffer, so the FIFO's reader can read after the run.
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 20 + 3, 8000.0));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("want.wav")).status, 0);
  const std::string want = slurp(file("want.wav"));
  ASSERT_GT(want.size(), 3000u);
  ASSERT_LT(want.size(), 16384u);
  fs::create_directory(dir / "sub");
  std::ofstream(file("sub/old.wav")) << "old";
  std::ofstream(file("kept.wav")) << "old";
  ASSERT_EQ(::chmod(file("kept.wav").c_str(), 0640), 0);
  // Another owner is kept where the system lets the tool keep it: as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file("kept.wav").c_str(), 4321, 4322), 0);
  }

  // Compared without printing the bytes.
  const auto holdsOutput = [&](const std::string& bytes) -> ::testing::AssertionResult {
    if (bytes == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << bytes.size() << " bytes, not the " << want.size() << " of the output";
  };
  const auto isLinkTo = [](const std::string& path, const std::string& target) {
    return fs::is_symlink(path) && fs::read_symlink(path) == target;
  };
  const auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  };
  int fifo = -1;  // the FIFO's reader, there before the run
  int sock = -1;
  struct Case {
    std::string name, in, out;
    std::function<void()> before;
    int status;
    std::string error;  // stderr of a refusal
    std::function<void()> after;
  };
  const std::string in = file("in.wav");
  const Case cases[] = {
      {"a link into another folder", in, file("link.wav"),
       [&] { fs::create_symlink("sub/old.wav", file("link.wav")); }, 0, "",
       [&] {
         EXPECT_TRUE(isLinkTo(file("link.wav"), "sub/old.wav"));
         EXPECT_TRUE(holdsOutput(slurp(file("sub/old.wav"))));
       }},
      {"a link to a file not made yet", in, file("new-link.wav"),
       [&] { fs::create_symlink(file("sub/new.wav"), file("new-link.wav")); }, 0, "",
       [&] {
         EXPECT_TRUE(isLinkTo(file("new-link.wav"), file("sub/new.wav")));
         EXPECT_TRUE(holdsOutput(slurp(file("sub/new.wav"))));
       }},
      {"a file with mode 0640", in, file("kept.wav"), [] {}, 0, "",
       [&] {
         const struct stat st = mode(file("kept.wav"));
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         if (root) {
           EXPECT_EQ(st.st_uid, 4321u);
           EXPECT_EQ(st.st_gid, 4322u);
         }
         EXPECT_TRUE(holdsOutput(slurp(file("kept.wav"))));
       }},
      {"a FIFO with a reader", in, file("fifo"),
       [&] {
         ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
         fifo = ::open(file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(fifo, 0);
       },
       0, "",
       [&] {
         std::string got(want.size() + 1, '\0');
         const ssize_t n = ::read(fifo, got.data(), got.size());
         got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
         EXPECT_TRUE(holdsOutput(got));
         EXPECT_EQ(::read(fifo, got.data(), 1), 0);  // the tool closed it
         ::close(fifo);
         EXPECT_TRUE(S_ISFIFO(mode(file("fifo")).st_mode));
       }},
      // A missing IN shows the refusal comes before IN is read.
      {"a directory", file("none.wav"), file("sub"), [] {}, 1,
       "kestrel-sim radio: cannot write \"" + file("sub") + "\": is a directory\n",
       [&] {
         EXPECT_TRUE(S_ISDIR(mode(file("sub")).st_mode));
         EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()),
                   2);  // old.wav and new.wav
       }},
      {"a socket", file("none.wav"), file("sock"),
       [&] {
         sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(file("sock").size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, file("sock").c_str());
         ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       1, "kestrel-sim radio: cannot write \"" + file("sock") + "\": is a socket\n",
       [&] {
         EXPECT_TRUE(S_ISSOCK(mode(file("sock")).st_mode));
         ::close(sock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    Outcome r = run("radio " + c.in + " " + c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.error);
    }
    c.after();
  }
  // No temporary file left anywhere.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(e.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"fifo", "in.wav", "kept.wav", "link.wav", "new-link.wav",
                                      "sock", "sub", "sub/new.wav", "sub/old.wav", "want.wav"}));
}

// OUT as standard output (/dev/stdout is a link to /proc/self/fd/1): into a pipe it is written
// into the pipe, and the "wrote" line goes to stderr so that it does not follow the sound file;
// redirected to a file it replaces that file.
TEST_F(Sim, StandardOutputAsOut) {
  // Longer than a pipe holds, and than the piece the finished file is copied in.
  writeWav(file("in.wav"), 48000, 2, SF_FORMAT_FLOAT, signal(48000 * 2 * 3, 20000.0));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("want.wav")).status, 0);
  const std::string want = slurp(file("want.wav"));
  ASSERT_GT(want.size(), std::size_t{1} << 20);

  Outcome piped = run("radio " + file("in.wav") + " /proc/self/fd/1 2>" + file("err") + " | cat");
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(piped.out == want) << piped.out.size() << " bytes";
  EXPECT_EQ(slurp(file("err")),
            "[RadioEq] frame shape: channels=2 frames=480 rate=48000\n"
            "kestrel-sim radio: wrote /proc/self/fd/1 (144000 frames, 48000 Hz, 2 channels, "
            "WAV, 32-bit float)\n");

  Outcome redirected = run("radio " + file("in.wav") + " /proc/self/fd/1");
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_TRUE(redirected.out == want) << redirected.out.size() << " bytes";
}

// Besides "wrote", one line says when OUT is IN unfiltered because the effect leaves its rate
// alone (the effect goes by the 10 ms block, so 8050 Hz is filtered as 8000), and one when IN ends
// before the frames its header promises. Neither changes the exit status.
TEST_F(Sim, SaysWhenItDidNotFilterAndWhenInIsCutShort) {
  for (int rate : {22050, 11025, 96000, 8050}) {
    SCOPED_TRACE(rate);
    const auto in = signal(static_cast<std::size_t>(rate / 100 * 3 + 7), 9000.0);
    writeWav(file("in.wav"), rate, 1, SF_FORMAT_PCM_16, in);
    Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"));
    EXPECT_EQ(r.status, 0);
    rtc::WavFormat f;
    const auto out = readWav(file("out.wav"), f);
    if (rate == 8050) {
      EXPECT_EQ(r.err, "[RadioEq] frame shape: channels=1 frames=80 rate=8000\n");
      EXPECT_NE(out, in);
    } else {
      EXPECT_EQ(r.err, "kestrel-sim radio: " + std::to_string(rate) +
                           " Hz is not a rate the radio effect filters: " + file("out.wav") +
                           " is " + file("in.wav") + " unchanged\n");
      EXPECT_EQ(slurp(file("out.wav")), slurp(file("in.wav")));
    }
  }

  std::vector<std::int16_t> present(250);
  for (std::size_t i = 0; i < present.size(); ++i)
    present[i] = static_cast<std::int16_t>(i * 37 % 2000) - 1000;
  writeCutWav(file("cut.wav"), 8000, 24037, present);
  // An AIFF file states its frames in its COMM chunk: cut within its sound data.
  {
    SF_INFO info{0, 8000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0, 0};
    SNDFILE* aiff = sf_open(file("whole.aiff").c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(aiff) << sf_strerror(nullptr);
    const std::vector<std::int16_t> samples(24037, 1000);
    ASSERT_EQ(sf_write_short(aiff, samples.data(), 24037), 24037);
    sf_close(aiff);
    const std::string whole = slurp(file("whole.aiff"));
    std::ofstream(file("cut.aiff"), std::ios::binary) << whole.substr(0, whole.size() - 2 * 23787);
  }
  for (const auto& cut : {file("cut.wav"), file("cut.aiff")}) {
    SCOPED_TRACE(cut);
    Outcome r = run("radio " + cut + " " + file("out.wav"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "[RadioEq] frame shape: channels=1 frames=80 rate=8000\n"
              "kestrel-sim radio: " +
                  cut + " ends after 250 of the 24037 frames its header promises\n");
    rtc::WavFormat f;
    EXPECT_EQ(readWav(file("out.wav"), f).size(), 250u);
  }
}

// A sample that is no finite number (NaN, an infinity, or one beyond the 16-bit scale's float
// range, 3e38) counts as silence: OUT holds only finite samples, and is what the same IN with 0 in
// its place gives, not a channel that stays NaN from there on.
TEST_F(Sim, ABadSampleIsAMomentOfSilence) {
  const int frames = 48000;
  const std::size_t at = 2 * 4800;  // channel 0, 100 ms in
  auto in = signal(static_cast<std::size_t>(frames) * 2, 20000.0);
  for (auto& s : in) s /= 32768.0f;  // written as they are, below
  in[at] = 0.0f;
  const auto write = [&](const std::string& path, const std::vector<float>& samples) {
    SF_INFO info{0, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 0};
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(f, samples.data(), frames), frames);
    sf_close(f);
  };
  write(file("zero.wav"), in);
  ASSERT_EQ(run("radio " + file("zero.wav") + " " + file("want.wav")).status, 0);
  rtc::WavFormat f;
  const auto want = readWav(file("want.wav"), f);
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 3e38f}) {
    SCOPED_TRACE(bad);
    in[at] = bad;
    write(file("in.wav"), in);
    Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto out = readWav(file("out.wav"), f);
    ASSERT_EQ(out.size(), want.size());
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](float s) { return !std::isfinite(s); }), 0);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], want[i]) << "sample " << i;
  }
}

// OUT that is IN under any name is refused before anything is written, at a rate the effect
// filters and at one it leaves alone (where OUT would be a copy of IN's bytes): IN stays as it
// was, and nothing is added beside it.
TEST_F(Sim, RefusesOutThatIsIn) {
  fs::create_directory(dir / "x");
  fs::create_symlink("in.wav", dir / "link.wav");
  struct Case {
    std::string out, redirections;
  };
  const Case cases[] = {
      {file("in.wav"), ""},
      {file("x/../in.wav"), ""},
      {file("link.wav"), ""},
      {file("hard.wav"), ""},
      {"/dev/stdin", "<" + file("in.wav")},  // a /proc/self/fd link to IN
  };
  for (const int rate : {8000, 22050}) {
    SCOPED_TRACE(rate);
    fs::remove(dir / "hard.wav");
    writeWav(file("in.wav"), rate, 1, SF_FORMAT_PCM_16, signal(rate / 100 * 7, 9000.0));
    fs::create_hard_link(dir / "in.wav", dir / "hard.wav");
    const std::string in = slurp(file("in.wav"));
    const struct stat inode = [&] {
      struct stat st {};
      EXPECT_EQ(::stat(file("in.wav").c_str(), &st), 0);
      return st;
    }();
    const auto before = names();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.out);
      Outcome r = run("radio " + file("in.wav") + " " + c.out, "", c.redirections);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kestrel-sim radio: OUT \"" + c.out + "\" is IN \"" + file("in.wav") +
                           "\": choose another name\n");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(slurp(file("in.wav")) == in) << "IN was changed";
      struct stat now {};
      EXPECT_EQ(::stat(file("in.wav").c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, inode.st_ino) << "IN was replaced";
      EXPECT_EQ(names(), before);
    }
  }
}

// Started with standard descriptors closed, kestrel-sim opens none of its files on their numbers:
// no line of its own lands in OUT, and /dev/stdin, /dev/stdout or /dev/stderr leads to nothing of
// IN's.
TEST_F(Sim, ClosedStandardDescriptorsTakeNoneOfItsFiles) {
  writeWav(file("in.wav"), 48000, 2, SF_FORMAT_FLOAT, signal(480 * 2 * 9, 20000.0));
  const std::string in = slurp(file("in.wav"));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("want.wav")).status, 0);
  const std::string want = slurp(file("want.wav"));
  for (const char* closed : {"<&-", ">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    fs::remove(file("out.wav"));
    Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"), "", closed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(file("out.wav")) == want) << "OUT is not the filtered IN alone";
    EXPECT_TRUE(slurp(file("in.wav")) == in) << "IN was changed";
  }

  // A closed one is /dev/null: as OUT it takes the output and IN is not mistaken for it. The
  // summary goes to stderr when OUT is standard output.
  const std::string shape = "[RadioEq] frame shape: channels=2 frames=480 rate=48000\n";
  const auto wrote = [](const std::string& out) {
    return "kestrel-sim radio: wrote " + out +
           " (4320 frames, 48000 Hz, 2 channels, WAV, 32-bit float)\n";
  };
  struct Case {
    std::string closed, out, stdoutText, stderrText;
  };
  const Case cases[] = {
      {">&-", "/dev/stdout", "", shape + wrote("/dev/stdout")},
      {"2>&-", "/dev/stderr", wrote("/dev/stderr"), ""},
      {"<&-", "/dev/stdin", wrote("/dev/stdin"), shape},
  };
  const auto before = names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed);
    Outcome r = run("radio " + file("in.wav") + " " + c.out, "", c.closed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.stdoutText);
    EXPECT_EQ(r.err, c.stderrText);
    EXPECT_TRUE(slurp(file("in.wav")) == in) << "IN was changed";
    EXPECT_EQ(names(), before);
  }
}

// A run stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT while it writes ends by that signal, leaves
// no file beside OUT and leaves an existing OUT as it was: with the folder's unnamed files, and
// with the named file that stands in where a filesystem has none. SIGKILL, which no handler sees,
// leaves the named file, and nothing where the file has no name. A stop signal the run was
// started ignoring (SIGHUP under nohup) stays ignored: the run goes on and writes OUT. The run is
// held (SIGSTOP, by the preloaded stop_after_call) right after its first write into OUT's
// temporary file, so it is surely midway when the signal comes, however fast or busy the machine
// is; the signal is sent, then the run is let go on.
TEST_F(Sim, AStoppedRunLeavesNothingBehind) {
  writeWav(file("in.wav"), 48000, 2, SF_FORMAT_FLOAT, signal(48000 * 2 * 2, 20000.0));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("want.wav")).status, 0);
  const std::string want = slurp(file("want.wav"));
  // A run that dumps core must not leave a core file; SIGHUP is as it was after the run that
  // starts with it ignored.
  struct Guard {
    struct sigaction hangup {};
    rlimit core{};
    Guard() {
      ::sigaction(SIGHUP, nullptr, &hangup);
      ::getrlimit(RLIMIT_CORE, &core);
      rlimit none{0, core.rlim_max};
      ::setrlimit(RLIMIT_CORE, &none);
    }
    ~Guard() {
      ::sigaction(SIGHUP, &hangup, nullptr);
      ::setrlimit(RLIMIT_CORE, &core);
    }
  } guard;
  // The run, never left behind by a failed check: killed and reaped.
  struct Run {
    pid_t pid = -1;
    ~Run() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  };
  constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  // Starts kestrel-sim on IN with the stop signals at their defaults and let through, whatever
  // the test runner has, but for `ignored`, and waits until it is held midway, its output under
  // way. Answers the temporary file's path as /proc shows it.
  const auto startMidway = [&](Run& run, bool unnamed, int ignored) -> std::string {
    std::string out = file("out.wav");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    std::istringstream vars(
        "KESTREL_STOP_AFTER=pwrite KESTREL_STOP_OUT=" + out +
        " KESTREL_STOP_SIGNAL=" + std::to_string(SIGSTOP) + " " +
        preloading(std::string(STOP_AFTER_CALL_LIBRARY) +
                   (unnamed ? "" : std::string(":") + NO_UNNAMED_FILES_LIBRARY)));
    for (std::string v; vars >> v;) env.push_back(v);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bin = sim(), radio = "radio", in = file("in.wav");
    char* argv[] = {bin.data(), radio.data(), in.data(), out.data(), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int s : kStops)
      if (s != ignored) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 2, file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Ignored here, a signal stays ignored in the spawned run.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (ignored) ::sigaction(ignored, &ignore, nullptr);
    const int spawned = ::posix_spawn(&run.pid, bin.c_str(), &io, &attr, argv, envp.data());
    if (ignored) ::sigaction(ignored, &guard.hangup, nullptr);
    posix_spawn_file_actions_destroy(&io);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return "";

    int status = 0;
    EXPECT_EQ(::waitpid(run.pid, &status, WUNTRACED), run.pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "never held midway: " << slurp(file("stderr"));
    if (!WIFSTOPPED(status)) {
      run.pid = -1;
      return "";
    }

    // Midway: it has written part of OUT into its temporary file, which has no name where it can
    // have none.
    auto writing = [&] {
      const fs::path fds = "/proc/" + std::to_string(run.pid) + "/fd";
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fds, ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        struct stat st {};
        if (target.rfind(dir.string() + "/", 0) == 0 && target != file("stderr") &&
            ::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<std::size_t>(st.st_size) < want.size())
          return target;
      }
      return std::string();
    };
    const std::string temp = writing();
    EXPECT_FALSE(temp.empty()) << "no output under way";
    return temp;
  };
  const auto waitForEnd = [](Run& run, int& status) {
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(run.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= stopBy) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.pid = -1;
    return true;
  };

  std::ofstream(file("out.wav")) << "old";
  const auto before = names();
  for (const bool unnamed : {true, false})
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
      SCOPED_TRACE(::testing::Message()
                   << (unnamed ? "unnamed" : "named") << " temporary file, " << ::strsignal(stop));
      Run run;
      const std::string temp = startMidway(run, unnamed, 0);
      ASSERT_FALSE(temp.empty());
      auto running = before;
      running.insert("stderr");
      if (!unnamed) running.insert(fs::path(temp).filename().string());  // the named one
      EXPECT_EQ(names(), running);

      ASSERT_EQ(::kill(run.pid, stop), 0);
      ASSERT_EQ(::kill(run.pid, SIGCONT), 0);
      int status = 0;
      ASSERT_TRUE(waitForEnd(run, status)) << "still running after the signal";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop)
          << "status " << status << ": " << slurp(file("stderr"));
      fs::remove(file("stderr"));
      // No handler runs on SIGKILL: only a file with no name is gone with the process.
      if (stop == SIGKILL && !unnamed) {
        running.erase("stderr");
        EXPECT_EQ(names(), running);
        fs::remove(temp);
      }
      EXPECT_EQ(names(), before);
      EXPECT_EQ(slurp(file("out.wav")), "old");
    }

  // Started with SIGHUP ignored, on the named temporary file (where a handler would stand): the
  // hang-up changes nothing, and the whole of IN reaches OUT.
  {
    SCOPED_TRACE("SIGHUP ignored");
    Run run;
    ASSERT_FALSE(startMidway(run, false, SIGHUP).empty());
    ASSERT_EQ(::kill(run.pid, SIGHUP), 0);
    ASSERT_EQ(::kill(run.pid, SIGCONT), 0);
    int status = 0;
    ASSERT_TRUE(waitForEnd(run, status)) << "never ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << slurp(file("stderr"));
    fs::remove(file("stderr"));
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(slurp(file("out.wav")) == want) << "OUT is not the whole filtered IN";
  }
}

}  // namespace
}  // namespace kestrel
