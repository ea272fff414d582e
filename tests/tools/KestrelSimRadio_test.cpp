// kestrel-sim radio, run as a process on real files; expected outputs come from the filter run
// in-process on the same 10 ms blocks (the filter itself is checked against the independent
// reference in the radio-eq tests).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "modules/radio-eq/ios/RadioEqProcessor.h"
#include "platform/rtc/AudioBuffer.h"
#include "platform/rtc/WavFile.h"
#include "tests/support/BuildFolders.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

struct Sim : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kestrel-sim-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name) const { return (dir / name).string(); }

  Outcome run(const std::string& args) {
    std::string bin = (testing::buildFolder() / "tools/kestrel-sim").string();
    std::string cmd = bin + " " + args + " >" + file("stdout") + " 2>" + file("stderr");
    int raw = std::system(cmd.c_str());
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(file("stdout")), slurp(file("stderr"))};
    fs::remove(file("stdout"));
    fs::remove(file("stderr"));
    return r;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

void writeWav(const std::string& path, int rate, int channels, int subformat,
              const std::vector<float>& scaled) {
  rtc::WavFormat f{
      rate, channels, SF_FORMAT_WAV | subformat,
      subformat == SF_FORMAT_PCM_16 ? rtc::SampleEncoding::pcm16 : rtc::SampleEncoding::float32};
  std::string error;
  auto w = rtc::WavWriter::create(path, f, error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(w->write(scaled.data(), static_cast<std::int64_t>(scaled.size()) / channels, error));
  ASSERT_TRUE(w->commit(error));
}

std::vector<float> readWav(const std::string& path, rtc::WavFormat& f) {
  std::string error;
  auto r = rtc::WavReader::open(path, error);
  EXPECT_TRUE(r) << error;
  if (!r) return {};
  f = r->format();
  std::vector<float> out, buf(static_cast<std::size_t>(100 * f.channels));
  for (std::int64_t n; (n = r->read(buf.data(), 100, error)) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + n * f.channels);
  return out;
}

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

std::vector<float> signal(std::size_t n, double amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(
        std::round(amplitude * std::sin(0.013 * double(i)) * std::cos(0.0007 * double(i))));
  return s;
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
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("fly").status, 2);
}

}  // namespace
}  // namespace kestrel
