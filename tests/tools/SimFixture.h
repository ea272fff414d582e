// kestrel-sim run as a process on real files, in a fresh folder per test, and the sound files its
// tests write and read.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtc/WavFile.h"
#include "tests/support/BuildFolders.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;  // -1 when no exit status
  std::string out, err;
  int signal = 0;  // the signal that ended it, if one did (seen where the shell execs kestrel-sim)
};

struct Sim : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // kestrel-sim starts with SIGXFSZ at its default, as from any shell, whatever the test runner
    // was given: a write past the file size limit must fail the run, not kill it.
    ::signal(SIGXFSZ, SIG_DFL);
    std::string t = (fs::temp_directory_path() / "kestrel-sim-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name) const { return (dir / name).string(); }

  static std::string sim() { return (testing::buildFolder() / "tools/kestrel-sim").string(); }

  // kestrel-sim with `args`, through the shell; `before` is put in front of the command (e.g.
  // variables) and `redirections` after the test's own, so they may close or replace them.
  Outcome run(const std::string& args, const std::string& before = "",
              const std::string& redirections = "") {
    std::string cmd = before + " " + sim() + " " + args + " >" + file("stdout") + " 2>" +
                      file("stderr") + " " + redirections;
    int raw = std::system(cmd.c_str());
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(file("stdout")), slurp(file("stderr")),
              WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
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
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

// Variables that preload `libraries` (separated by colons) into kestrel-sim.
inline std::string preloading(const std::string& libraries) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The preloaded library comes before the sanitizer runtime in the sanitized build.
  return "LD_PRELOAD=" + libraries +
         " ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) +
         "verify_asan_link_order=0";
}

// Variables that make kestrel-sim run as on a filesystem without unnamed temporary files.
inline std::string withoutUnnamedFiles() { return preloading(NO_UNNAMED_FILES_LIBRARY); }

inline void writeWav(const std::string& path, int rate, int channels, int subformat,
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

inline std::vector<float> readWav(const std::string& path, rtc::WavFormat& f) {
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

inline std::vector<float> signal(std::size_t n, double amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(
        std::round(amplitude * std::sin(0.013 * double(i)) * std::cos(0.0007 * double(i))));
  return s;
}

}  // namespace
}  // namespace kestrel
