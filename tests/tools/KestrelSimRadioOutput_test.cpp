// kestrel-sim radio's OUT at its edges, run as a process on real files: files the caller may not
// write, folders that take no new name, the longest paths, where output is staged, what cannot
// work at all, writes that fail part way, the names a new OUT has while it is written, a stop
// while OUT is put in place, a system without /proc, and rates the effect leaves alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/tools/SimFixture.h"

namespace kestrel {
namespace {

// The same runs as the other kestrel-sim tests, under a fixture name of this file's own.
struct SimOutput : Sim {};

// Runs kestrel-sim without privileges: a user who is not root as itself, root with every
// capability dropped, so that file permissions bind it as they bind anyone. `vars` and the
// variables of a filesystem without unnamed files go to kestrel-sim alone (after setpriv).
std::string unprivileged(bool unnamed = true, const std::string& vars = "") {
  std::string launch = ::geteuid() == 0 ? "setpriv --bounding-set=-all --inh-caps=-all " : "";
  launch += "env " + vars;
  if (!unnamed) launch += " " + withoutUnnamedFiles();
  return launch;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A read-only folder (made if it is not there), left writable again whatever fails, so that it
// can be removed.
struct ReadOnlyFolder {
  std::string folder;
  explicit ReadOnlyFolder(std::string path) : folder(std::move(path)) {
    fs::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), 0555), 0) << folder;
  }
  ~ReadOnlyFolder() { ::chmod(folder.c_str(), 0755); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
};

// Compared without printing the bytes.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got.size() << " bytes, not the " << want.size() << " expected";
}

// A file the caller may not write is refused before IN is even opened and stays as it was; a file
// it may write in a folder that takes no new name (read-only, or sticky and the file is
// another's) is rewritten in place, staged in TMPDIR, keeping its inode, owner and mode, and the
// folder and TMPDIR gain nothing. The caller's own file in another's sticky folder is replaced, as
// anywhere else: a hard link to it keeps the old content.
TEST_F(SimOutput, ProtectedOutIsRefusedAndOneInAFolderWithoutNewNamesIsRewrittenInPlace) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 20 + 3, 8000.0));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("want.wav")).status, 0);
  const std::string want = slurp(file("want.wav"));
  const bool root = ::geteuid() == 0;
  fs::create_directory(dir / "stage");
  const ReadOnlyFolder readOnly(file("ro"));

  enum class Then { refused, rewritten, replaced };
  struct Case {
    std::string name, out;
    std::function<void()> before;
    Then then;
    bool needsRoot;  // to make another user's file
  };
  const Case cases[] = {
      {"our own file, read-only", file("prot.wav"),
       [&] {
         std::ofstream(file("prot.wav")) << "old";
         ASSERT_EQ(::chmod(file("prot.wav").c_str(), 0444), 0);
       },
       Then::refused, false},
      {"another's file, 0644, in a folder anyone may write", file("open/theirs.wav"),
       [&] {
         fs::create_directory(dir / "open");
         ASSERT_EQ(::chmod(file("open").c_str(), 0777), 0);
         std::ofstream(file("open/theirs.wav")) << "old";
         ASSERT_EQ(::chmod(file("open/theirs.wav").c_str(), 0644), 0);
         ASSERT_EQ(::chown(file("open/theirs.wav").c_str(), 65534, 65534), 0);
       },
       Then::refused, true},
      {"a new file in a read-only folder", file("ro/new.wav"), [] {}, Then::refused, false},
      {"a writable file in a read-only folder", file("ro/o.wav"),
       [&] {
         ASSERT_EQ(::chmod(file("ro").c_str(), 0755), 0);
         std::ofstream(file("ro/o.wav")) << std::string(8000, 'o');  // longer than the output
         ASSERT_EQ(::chmod(file("ro/o.wav").c_str(), 0666), 0);
         ASSERT_EQ(::chmod(file("ro").c_str(), 0555), 0);
       },
       Then::rewritten, false},
      {"another's writable file in a sticky folder", file("sticky/theirs.wav"),
       [&] {
         fs::create_directory(dir / "sticky");
         std::ofstream(file("sticky/theirs.wav")) << "old";
         ASSERT_EQ(::chmod(file("sticky/theirs.wav").c_str(), 0666), 0);
         ASSERT_EQ(::chown(file("sticky/theirs.wav").c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(file("sticky").c_str(), 65533, 65533), 0);
         ASSERT_EQ(::chmod(file("sticky").c_str(), 01777), 0);
       },
       Then::rewritten, true},
      {"our own file in another's sticky folder, linked to from elsewhere",
       file("sticky2/ours.wav"),
       [&] {
         fs::create_directory(dir / "sticky2");
         std::ofstream(file("sticky2/ours.wav")) << "old";
         ASSERT_EQ(::chmod(file("sticky2/ours.wav").c_str(), 0640), 0);
         fs::create_hard_link(dir / "sticky2/ours.wav", dir / "ours-link.wav");
         ASSERT_EQ(::chown(file("sticky2").c_str(), 65533, 65533), 0);
         ASSERT_EQ(::chmod(file("sticky2").c_str(), 01777), 0);
       },
       Then::replaced, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;  // only root can give a file to another user
    c.before();
    const fs::path folder = fs::path(c.out).parent_path();
    const bool existed = fs::exists(c.out);
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
      const std::string old = existed ? slurp(c.out) : "";
      const struct stat before = existed ? statOf(c.out) : statOf(folder.string());
      const auto namesBefore = namesIn(folder);
      const std::string linked = slurp(file("ours-link.wav"));
      Outcome r = run("radio " + file("in.wav") + " " + c.out,
                      unprivileged(unnamed, "TMPDIR=" + file("stage")));
      if (c.then != Then::refused) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sameBytes(slurp(c.out), want));
        const struct stat after = statOf(c.out);
        if (c.then == Then::rewritten) {
          EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not rewritten";
        } else {
          EXPECT_NE(after.st_ino, before.st_ino) << "rewritten, not replaced";
          EXPECT_TRUE(sameBytes(slurp(file("ours-link.wav")), linked))
              << "the link to it sees the new content";
        }
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
      } else {
        EXPECT_EQ(r.status, 1);
        // Refused before IN is read: not one block filtered.
        EXPECT_EQ(r.err, "kestrel-sim radio: cannot write \"" + c.out + "\": Permission denied\n");
        EXPECT_EQ(r.out, "");
        // Refused before IN is opened: a missing IN is not what the run says.
        Outcome noIn = run("radio " + file("none.wav") + " " + c.out,
                           unprivileged(unnamed, "TMPDIR=" + file("stage")));
        EXPECT_EQ(noIn.status, 1);
        EXPECT_EQ(noIn.err, r.err);
        EXPECT_EQ(fs::exists(c.out), existed);
        if (existed) {
          EXPECT_EQ(slurp(c.out), old);
        }
      }
      EXPECT_EQ(namesIn(folder), namesBefore);
      EXPECT_TRUE(fs::is_empty(dir / "stage")) << "the staged file was left in TMPDIR";
    }
  }

  // What rewriting needs is checked before IN is read: here a TMPDIR that is not there.
  Outcome r = run("radio " + file("none.wav") + " " + file("ro/o.wav"),
                  unprivileged(true, "TMPDIR=" + file("gone")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrel-sim radio: cannot stage the output in \"" + file("gone") +
                       "\" (TMPDIR): No such file or directory\n");
}

// Any path the system takes is an OUT path that works, whether the folder has unnamed files or
// not: the longest name, a path of 4086 bytes, which the temporary file's name must not lengthen,
// and a link whose relative text is the longest the system takes (4095 bytes), followed from the
// link's folder however long the two are together. A new OUT gets 0666 less the umask, and its
// folder holds nothing else. A path the system does not take is refused before IN is read.
TEST_F(SimOutput, EveryOutPathTheSystemTakesWorks) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 7, 9000.0));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("want.wav")).status, 0);
  const std::string want = slurp(file("want.wav"));
  std::string deep = dir.string();
  while (deep.size() < 4080) {
    const std::size_t left = 4080 - deep.size() - 1;  // after the slash
    deep += "/" + std::string(left <= 200 ? left : (left - 200 >= 2 ? 200 : 100), 'd');
  }
  ASSERT_EQ(deep.size(), 4080u);
  fs::create_directories(deep);

  const std::string longest = file(std::string(255 - 4, 'n') + ".wav");
  const std::string longPath = deep + "/o.wav";
  ASSERT_EQ(longPath.size(), 4086u);
  // "./" steps (and one ".//" where the count is odd) lengthen the link's text to 4095 bytes.
  std::string linkText = fs::path(deep + "/l.wav").lexically_relative(dir).string();
  if ((4095 - linkText.size()) % 2) linkText = ".//" + linkText;
  while (linkText.size() < 4095) linkText = "./" + linkText;
  ASSERT_EQ(linkText.size(), 4095u);
  fs::create_symlink(linkText, dir / "long-link.wav");
  struct Case {
    std::string out, written;  // the path given, the file written
  };
  const Case cases[] = {
      {longest, longest}, {longPath, longPath}, {file("long-link.wav"), deep + "/l.wav"}};
  for (const auto& c : cases)
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.out.size() << "-byte path, "
                                        << (unnamed ? "unnamed files" : "no unnamed files"));
      fs::remove(c.written);
      const auto before = namesIn(fs::path(c.written).parent_path());
      Outcome r = run("radio " + file("in.wav") + " " + c.out,
                      "umask 027; " + (unnamed ? std::string() : withoutUnnamedFiles()));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(sameBytes(slurp(c.written), want));
      EXPECT_EQ(statOf(c.written).st_mode & 07777, 0640u);
      auto after = before;
      after.insert(fs::path(c.written).filename().string());
      EXPECT_EQ(namesIn(fs::path(c.written).parent_path()), after);
    }
  EXPECT_EQ(fs::read_symlink(dir / "long-link.wav"), linkText) << "the link was replaced";

  const std::string tooLong = deep + "/" + std::string(20, 'x') + ".wav";
  Outcome r = run("radio " + file("none.wav") + " " + tooLong);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrel-sim radio: cannot write \"" + tooLong + "\": File name too long\n");
}

// A replaced OUT never carries a permission bit the replaced file did not, whatever the caller's
// privileges, and keeps its owner and group wherever the system lets the caller keep them: root
// without CAP_FOWNER may give a file away but then no longer set its mode; a caller without
// CAP_CHOWN may still give its own file a group it belongs to. A new OUT gets 0666 less the umask.
TEST_F(SimOutput, AReplacedOutKeepsItsPermissionBitsOwnerAndGroup) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 7, 9000.0));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("want.wav")).status, 0);
  const std::string want = slurp(file("want.wav"));
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  struct Case {
    std::string name;
    bool exists;  // else a new OUT
    uid_t uid;    // the file's before, and after unless `ownerAfter` says otherwise
    gid_t gid;    // before and after
    mode_t mode;  // before (an existing file) and after
    std::string umask;
    std::string launch;                 // the caller's privileges
    bool needsRoot;                     // to make another's file or take privileges away
    std::optional<uid_t> ownerAfter{};  // where the owner cannot be kept
  };
  const Case cases[] = {
      {"another's 0600 file, root without CAP_FOWNER", true, 65534, 65534, 0600, "022",
       "setpriv --bounding-set=-fowner --inh-caps=-fowner", true},
      {"a file whose group alone differs, the caller in that group and without privileges", true,
       me, 65533, 0640, "022", "setpriv --groups=65533 --bounding-set=-all --inh-caps=-all", true},
      {"another's file, the caller without privileges but in its group", true, 65534, 65533, 0660,
       "022", "setpriv --groups=65533 --bounding-set=-all --inh-caps=-all", true, me},
      {"a file whose owner alone differs", true, 65534, myGroup, 0640, "022", "", true},
      {"our own 0606 file, its bits not the umask's", true, me, myGroup, 0606, "077", "", false},
      {"a new file, umask 002", false, me, myGroup, 0664, "002", "", false},
      {"a new file, umask 000", false, me, myGroup, 0666, "000", "", false},
      {"a new file, umask 027", false, me, myGroup, 0640, "027", "", false},
  };
  const std::string out = file("out.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
      fs::remove(out);
      if (c.exists) {
        std::ofstream(out) << "old";
        ASSERT_EQ(::chown(out.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
      }
      const struct stat before = c.exists ? statOf(out) : statOf(dir.string());
      Outcome r = run("radio " + file("in.wav") + " " + out,
                      "umask " + c.umask + "; " + c.launch + " env " +
                          (unnamed ? std::string() : withoutUnnamedFiles()));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(sameBytes(slurp(out), want));
      const struct stat after = statOf(out);
      if (c.exists) {
        EXPECT_NE(after.st_ino, before.st_ino) << "rewritten, not replaced";
      }
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_uid, c.ownerAfter.value_or(c.uid));
      EXPECT_EQ(after.st_gid, c.gid);
    }
  }

  // Where the bits cannot be set at all, OUT is not replaced by a file with others.
  std::ofstream(out) << "old";
  ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
  const auto namesBefore = names();
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
    Outcome r = run("radio " + file("in.wav") + " " + out,
                    "KESTREL_FAIL_FCHMOD=1 " +
                        preloading(std::string(STOP_AFTER_CALL_LIBRARY) +
                                   (unnamed ? "" : std::string(":") + NO_UNNAMED_FILES_LIBRARY)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stop_after_call: fchmod fails\nkestrel-sim radio: cannot write \"" + out +
                         "\": cannot keep its permission bits: Operation not permitted\n");
    EXPECT_EQ(slurp(out), "old");
    EXPECT_EQ(statOf(out).st_mode & 07777, 0600u);
    EXPECT_EQ(names(), namesBefore);
  }
}

// Where OUT is staged (a FIFO or a device) the staging folder is checked before IN is read, and
// the error names it; staged output leaves nothing in TMPDIR; and a writer that cannot even start
// (no file may grow: `ulimit -f 0`) leaves nothing beside OUT.
TEST_F(SimOutput, StagingAndStartingFailuresAreClearAndLeaveNothing) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 7, 9000.0));
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  std::ofstream(file("plain")) << "a file, not a folder";
  struct Case {
    std::string tmpdir, out, error;
  };
  const Case refusals[] = {
      {file("gone"), file("fifo"),
       "cannot stage the output in \"" + file("gone") + "\" (TMPDIR): No such file or directory"},
      {file("plain"), "/dev/null",
       "cannot stage the output in \"" + file("plain") + "\" (TMPDIR): Not a directory"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.tmpdir);
    // A missing IN shows the refusal comes first; the FIFO has no reader, so nothing waits.
    Outcome r = run("radio " + file("none.wav") + " " + c.out, "TMPDIR=" + c.tmpdir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrel-sim radio: " + c.error + "\n");
  }

  fs::create_directory(dir / "stage");
  const auto before = names();
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
    const std::string vars = (unnamed ? std::string() : withoutUnnamedFiles());
    Outcome staged =
        run("radio " + file("in.wav") + " /dev/null", "TMPDIR=" + file("stage") + " " + vars);
    EXPECT_EQ(staged.status, 0) << staged.err;
    EXPECT_TRUE(fs::is_empty(dir / "stage")) << "the staged file was left in TMPDIR";

    // No message can be read back here (stderr cannot grow either): the status and the folder
    // tell.
    Outcome full = run("radio " + file("in.wav") + " " + file("out.wav"), "ulimit -f 0; " + vars);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(names(), before);
  }

  // An empty TMPDIR names no folder: the output is staged in /tmp, as without one.
  Outcome emptyTmpdir = run("radio " + file("in.wav") + " /dev/null", "TMPDIR=");
  EXPECT_EQ(emptyTmpdir.status, 0) << emptyTmpdir.err;
  EXPECT_EQ(emptyTmpdir.err, "[RadioEq] frame shape: channels=1 frames=80 rate=8000\n");
}

// A sound file of `seconds` of mono noisy tone in `format` (container and encoding), written by
// libsndfile itself so that every encoding kestrel-sim writes can be IN.
void writeEncoded(const std::string& path, int rate, int format, int seconds) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(f) << sf_strerror(nullptr);
  std::vector<double> samples(static_cast<std::size_t>(rate) * seconds);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    samples[i] = 0.5 * std::sin(0.0123 * double(i)) + 0.2 * (double(noise >> 8) / (1 << 24) - 0.5);
  }
  const auto frames = static_cast<sf_count_t>(samples.size());
  ASSERT_EQ(sf_writef_double(f, samples.data(), frames), frames);
  ASSERT_EQ(sf_close(f), 0);
}

// Whatever the encoding, whatever OUT is, and wherever the writing runs out of room (half way, or
// at the very last byte, which the encoder writes as the file is finished), the run fails with
// the reason, names what could not be written (OUT, or TMPDIR where OUT is staged), sends nothing
// into a stream, leaves an existing OUT as it was, makes no new one, and leaves nothing in OUT's
// folder or TMPDIR. The room runs out through the file size limit, with SIGXFSZ at its default:
// kestrel-sim meets it as a failed write, not as a kill.
TEST_F(SimOutput, AWriteThatFailsFailsTheRunAndLeavesOutAsItWas) {
  struct Encoding {
    std::string name;
    int format, rate, seconds;  // long enough for the output to outgrow the writer's buffer
  };
  const Encoding encodings[] = {
      {"16-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2},
      {"32-bit float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1},
      {"u-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 15},
      {"IMA ADPCM", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 48000, 4},
      {"MS ADPCM", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 48000, 4},
      {"GSM 6.10", SF_FORMAT_WAV | SF_FORMAT_GSM610, 8000, 60},
      {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 3},
  };
  const bool root = ::geteuid() == 0;
  fs::create_directory(dir / "out");
  fs::create_directory(dir / "tmp");
  fs::create_directory(dir / "ro");
  std::ofstream(file("ro/o.wav")) << std::string(8000, 'o');
  ASSERT_EQ(::chmod(file("ro/o.wav").c_str(), 0666), 0);
  const ReadOnlyFolder readOnly(file("ro"));
  const std::string tmpdir = "TMPDIR=" + file("tmp");
  const std::string staging = "cannot stage the output in \"" + file("tmp") + "\" (TMPDIR)";

  struct Out {
    std::string name, path;
    std::string old;  // what is there before, if anything
    bool staged;      // else written beside OUT, in its folder
    bool piped;       // /dev/stdout into a pipe
    bool unnamed;     // whether the folder's filesystem has unnamed files
  };
  const Out outs[] = {
      {"a new OUT", file("out/new.wav"), "", false, false, true},
      {"an existing OUT", file("out/old.wav"), "an OUT from before", false, false, true},
      // Written under a temporary name from the start.
      {"a new OUT, no unnamed files", file("out/new.wav"), "", false, false, false},
      {"an existing OUT, no unnamed files", file("out/old.wav"), "an OUT from before", false, false,
       false},
      {"an OUT rewritten in place", file("ro/o.wav"), std::string(8000, 'o'), true, false, true},
      {"/dev/stdout into a pipe", "/dev/stdout", "", true, true, true},
  };
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.name);
    writeEncoded(file("in.wav"), e.rate, e.format, e.seconds);
    ASSERT_EQ(run("radio " + file("in.wav") + " " + file("whole.wav")).status, 0);
    const auto whole = static_cast<std::int64_t>(fs::file_size(file("whole.wav")));
    fs::remove(file("whole.wav"));
    const std::string shape =
        "[RadioEq] frame shape: channels=1 frames=" + std::to_string(e.rate / 100) +
        " rate=" + std::to_string(e.rate) + "\n";
    for (const auto& out : outs)
      for (const std::int64_t limit : {whole - 1, whole / 2}) {
        SCOPED_TRACE(::testing::Message()
                     << out.name << ", room for " << limit << " of " << whole << " bytes");
        if (!out.old.empty() && !out.staged) std::ofstream(out.path) << out.old;
        const fs::path folder = out.piped ? dir : fs::path(out.path).parent_path();
        const auto namesBefore = namesIn(folder);
        // Unprivileged for the read-only folder to bind (the tests run as root).
        const std::string launch =
            (out.staged && !out.piped && root ? unprivileged(true, tmpdir) : "env " + tmpdir) +
            (out.unnamed ? "" : " " + withoutUnnamedFiles()) +
            " prlimit --fsize=" + std::to_string(limit);
        std::string err, sent;
        int status;
        if (out.piped) {
          // The status comes from kestrel-sim, not from the reader at the pipe's end.
          Outcome r = run("radio " + file("in.wav") + " /dev/stdout 2>" + file("err") +
                              "; echo $? >" + file("status") + "; } | cat",
                          "{ " + launch);
          sent = r.out;
          err = slurp(file("err"));
          status = std::stoi(slurp(file("status")));
          fs::remove(file("err"));
          fs::remove(file("status"));
        } else {
          Outcome r = run("radio " + file("in.wav") + " " + out.path, launch);
          status = r.status;
          err = r.err;
          sent = r.out;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, shape + "kestrel-sim radio: " +
                           (out.staged ? staging : "cannot write \"" + out.path + "\"") +
                           ": File too large\n");
        EXPECT_EQ(sent, "") << "sent into the pipe, or a summary on stdout";
        if (out.old.empty() && !out.piped) {
          EXPECT_FALSE(fs::exists(out.path));
        } else if (!out.piped) {
          EXPECT_TRUE(sameBytes(slurp(out.path), out.old));
        }
        EXPECT_EQ(namesIn(folder), namesBefore);
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "something was left in TMPDIR";
      }
  }

  // The copy of the staged output into OUT itself fails: OUT is what is named.
  writeEncoded(file("in.wav"), 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1);
  Outcome r = run("radio " + file("in.wav") + " /dev/full", tmpdir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[RadioEq] frame shape: channels=1 frames=80 rate=8000\n"
            "kestrel-sim radio: cannot write \"/dev/full\": No space left on device\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "something was left in TMPDIR";
}

// A mono ADPCM WAV file of `blocks` copies of `block`, in blocks of its size, as another program
// may write it: `format` is the format tag, `extra` the format fields after the common ones.
void writeAdpcmWav(const std::string& path, std::uint16_t format, std::uint32_t rate,
                   const std::string& extra, const std::string& block, std::uint32_t blocks) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto fmtSize = static_cast<std::uint32_t>(18 + extra.size());
  const auto dataSize = static_cast<std::uint32_t>(block.size() * blocks);
  f << "RIFF";
  u32(4 + 8 + fmtSize + 8 + dataSize);
  f << "WAVEfmt ";
  u32(fmtSize), u16(format), u16(1), u32(rate), u32(rate / 2);
  u16(static_cast<std::uint16_t>(block.size())), u16(4),
      u16(static_cast<std::uint16_t>(extra.size()));
  f << extra << "data";
  u32(dataSize);
  for (std::uint32_t i = 0; i < blocks; ++i) f << block;
}

// "wrote …" gives the frames OUT holds as it reads back, also where OUT's encoding fills out its
// last block: IN in smaller blocks than kestrel-sim's writer makes at its rate ends part way
// through OUT's last block.
TEST_F(SimOutput, TheWroteLineGivesTheFramesOutHolds) {
  const auto le16 = [](int v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
  };
  // The standard coefficient pairs an MS ADPCM format lists.
  std::string msExtra = le16(500) + le16(7);
  for (const auto& [c1, c2] :
       {std::pair{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}})
    msExtra += le16(c1) + le16(c2);
  struct Case {
    std::string name;
    std::uint16_t format;
    std::string extra, block;  // 256-byte blocks: 505 frames of IMA, 500 of MS ADPCM
  };
  const Case cases[] = {
      // A block: its first sample and step index, then 252 bytes of 4-bit codes.
      {"IMA ADPCM", 0x11, le16(505), le16(0) + std::string{0, 0} + std::string(252, '\x3b')},
      // A block: its predictor, delta and first two samples, then 249 bytes of 4-bit codes.
      {"Microsoft ADPCM", 0x02, msExtra,
       std::string{0} + le16(16) + le16(0) + le16(0) + std::string(249, '\x3b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAdpcmWav(file("in.wav"), c.format, 48000, c.extra, c.block, 7);
    rtc::WavFormat in, out;
    const auto inFrames = readWav(file("in.wav"), in).size();
    ASSERT_EQ(in.describe(), "48000 Hz, 1 channel, WAV, " + c.name);
    Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto outFrames = readWav(file("out.wav"), out).size();
    EXPECT_GT(outFrames, inFrames) << "OUT's last block is not filled out: the case shows nothing";
    EXPECT_EQ(r.out, "kestrel-sim radio: wrote " + file("out.wav") + " (" +
                         std::to_string(outFrames) + " frames, " + in.describe() + ")\n");
  }
}

// inotify's record of the names made in OUT's folder, without kestrel-sim's standard streams.
struct NamesMade {
  int fd;
  explicit NamesMade(const fs::path& folder) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~NamesMade() { ::close(fd); }
  std::vector<std::string> take() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      for (char* at = buffer; at < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        const std::string name = e->len ? e->name : "";
        if (name == "stdout" || name == "stderr") continue;
        const char* what = e->mask & IN_CREATE       ? "create "
                           : e->mask & IN_MOVED_FROM ? "move "
                                                     : "to ";
        events.push_back(what + (name.rfind(".kestrel-", 0) == 0 ? ".kestrel-*" : name));
      }
    return events;
  }
};

// A new OUT is never under another name: written without one, it is linked straight under its
// own. Replacing an OUT that exists takes a short-lived temporary name, renamed over it at once.
TEST_F(SimOutput, ANewOutIsNeverUnderAnotherName) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 7, 9000.0));
  NamesMade made(dir);
  made.take();
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("new.wav")).status, 0);
  EXPECT_EQ(made.take(), (std::vector<std::string>{"create new.wav"}));
  ASSERT_EQ(run("radio " + file("in.wav") + " " + file("new.wav")).status, 0);
  EXPECT_EQ(made.take(),
            (std::vector<std::string>{"create .kestrel-*", "move .kestrel-*", "to new.wav"}));
  EXPECT_EQ(names(), (std::set<std::string>{"in.wav", "new.wav"}));
}

// The stop signals at their defaults and let through for the runs started meanwhile, whatever the
// test runner has (nohup ignores SIGHUP, and a signal ignored on entry stays so in the shell),
// and no core file from a run that SIGQUIT ends.
struct StopSignalsAtDefaults {
  static constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction before[std::size(kStops)]{};
  sigset_t mask{};
  rlimit core{};
  StopSignalsAtDefaults() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigset_t stops;
    sigemptyset(&stops);
    for (std::size_t i = 0; i < std::size(kStops); ++i) {
      ::sigaction(kStops[i], &fallback, &before[i]);
      sigaddset(&stops, kStops[i]);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &stops, &mask);
    ::getrlimit(RLIMIT_CORE, &core);
    const rlimit none{0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~StopSignalsAtDefaults() {
    ::setrlimit(RLIMIT_CORE, &core);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (std::size_t i = 0; i < std::size(kStops); ++i) ::sigaction(kStops[i], &before[i], nullptr);
  }
};

// Variables that stop kestrel-sim by `stop` right after the step `after` of putting `out` in place
// (see stop_after_call.cpp), or, with `fail`, make that step fail with it and then stop it.
std::string stoppedAfter(const std::string& after, const std::string& out, int stop, int fail,
                         bool unnamed) {
  std::string libraries = STOP_AFTER_CALL_LIBRARY;
  if (!unnamed) libraries += std::string(":") + NO_UNNAMED_FILES_LIBRARY;
  return "KESTREL_STOP_AFTER=" + after + " KESTREL_STOP_OUT=" + out +
         " KESTREL_STOP_SIGNAL=" + std::to_string(stop) +
         (fail ? " KESTREL_STOP_FAIL=" + std::to_string(fail) : std::string()) + " " +
         preloading(libraries);
}

// A stop by SIGINT, SIGTERM, SIGHUP or SIGQUIT that comes while OUT is put in place waits until
// it is done: right after the rename over an existing OUT, the link of a new one (or the rename
// of the named temporary file that stands in for it), or the first write into an OUT rewritten in
// place (over 1 MiB, so the copy is midway). The run then exits 0 at once, before its "wrote"
// line, and OUT is the whole result. If that step fails instead, OUT is as it was and the run ends
// by the stop. Either way nothing is left beside OUT or in TMPDIR. The signal is raised by the
// preloaded library right after the step, as one arriving during it would be taken: no timing
// involved.
TEST_F(SimOutput, AStopWhileOutIsPutInPlaceWaitsUntilItIsDone) {
  writeWav(file("in.wav"), 48000, 2, SF_FORMAT_FLOAT, signal(48000 * 2 * 3, 20000.0));
  const Outcome reference = run("radio " + file("in.wav") + " " + file("want.wav"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string want = slurp(file("want.wav"));
  ASSERT_GT(want.size(), std::size_t{1} << 20);
  fs::remove(file("want.wav"));
  fs::create_directory(dir / "stage");
  const ReadOnlyFolder readOnly(file("ro"));

  enum class Out { replaced, fresh, inPlace };
  struct Case {
    const char* what;
    Out out;
    bool unnamed;  // else the named temporary file of a filesystem without unnamed ones
    const char* after;
    int fail;  // the step's errno, or 0 when it succeeds
  };
  const Case cases[] = {
      {"rename over an existing OUT", Out::replaced, true, "renameat", 0},
      {"rename of the named file over an existing OUT", Out::replaced, false, "renameat", 0},
      {"link of a new OUT", Out::fresh, true, "linkat", 0},
      {"rename of the named file as a new OUT", Out::fresh, false, "renameat", 0},
      {"first write into an OUT rewritten in place", Out::inPlace, true, "write", 0},
      {"failed rename over an existing OUT", Out::replaced, true, "renameat", EIO},
      {"failed rename of the named file over an existing OUT", Out::replaced, false, "renameat",
       EIO},
      {"failed link of a new OUT", Out::fresh, true, "linkat", EIO},
  };
  const StopSignalsAtDefaults defaults;
  for (const Case& c : cases)
    for (const int stop : StopSignalsAtDefaults::kStops) {
      SCOPED_TRACE(::testing::Message() << c.what << ", SIG" << sigabbrev_np(stop));
      const std::string out = file(c.out == Out::inPlace ? "ro/out.wav" : "out.wav");
      const fs::path folder = fs::path(out).parent_path();
      fs::remove(file("out.wav"));
      if (c.out == Out::replaced) std::ofstream(out) << "old";
      if (c.out == Out::inPlace) {
        ASSERT_EQ(::chmod(file("ro").c_str(), 0755), 0);
        std::ofstream(out, std::ios::trunc) << "old";
        ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(file("ro").c_str(), 0555), 0);
      }
      const auto namesBefore = namesIn(folder);
      const std::string vars =
          "TMPDIR=" + file("stage") + " " + stoppedAfter(c.after, out, stop, c.fail, c.unnamed);
      // exec: the shell gives way to kestrel-sim, so that a run a signal ends is seen as such.
      const Outcome r =
          run("radio " + file("in.wav") + " " + out,
              "exec " + (c.out == Out::inPlace ? unprivileged(true, vars) : "env " + vars));
      EXPECT_EQ(r.err, reference.err + "stop_after_call: SIG" + sigabbrev_np(stop) + " after " +
                           c.after + "\n");
      if (c.fail == 0) {
        EXPECT_EQ(r.status, 0) << "ended by " << (r.signal ? sigabbrev_np(r.signal) : "-");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(sameBytes(slurp(out), want));
        auto namesAfter = namesBefore;
        namesAfter.insert("out.wav");
        EXPECT_EQ(namesIn(folder), namesAfter);
      } else {
        EXPECT_EQ(r.signal, stop) << "exit status " << r.status;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fs::exists(out), c.out != Out::fresh);
        if (c.out != Out::fresh) {
          EXPECT_EQ(slurp(out), "old");
        }
        EXPECT_EQ(namesIn(folder), namesBefore);
      }
      EXPECT_TRUE(fs::is_empty(dir / "stage")) << "the staged file was left in TMPDIR";
    }
}

// A stop ends the run at once, even while it waits to write a line into a pipe whose reader has
// stalled: on stdout once OUT is in place (the "wrote" line, at the exit), which then ends as the
// success it is, with OUT whole; on stderr before (the effect's first line), which then ends by
// the stop and leaves OUT as it was. The pipe is filled before the run, so the write waits; the
// stop is sent once /proc shows the run waiting in it: no timing involved.
TEST_F(SimOutput, AStopEndsARunWaitingOnAStalledReader) {
  writeWav(file("in.wav"), 48000, 2, SF_FORMAT_FLOAT, signal(48000 * 2, 20000.0));
  const Outcome reference = run("radio " + file("in.wav") + " " + file("want.wav"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string want = slurp(file("want.wav"));
  fs::remove(file("want.wav"));

  // A pipe no byte more fits into, whose reader (this test) never reads.
  struct FullPipe {
    int read = -1, write = -1;
    FullPipe() {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
      read = fds[0];
      write = fds[1];
      const std::string block(4096, 'x');
      while (::write(write, block.data(), block.size()) > 0) {
      }
      while (::write(write, block.data(), 1) > 0) {  // what is left of a page, if anything
      }
      ::fcntl(write, F_SETFL, 0);  // the run's writes wait
    }
    ~FullPipe() {
      ::close(read);
      ::close(write);
    }
  };
  // What /proc says the process waits in, e.g. "pipe_write" or "anon_pipe_write".
  const auto waitsIn = [](pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/wchan"); };

  const StopSignalsAtDefaults defaults;
  for (const bool stalledStdout : {true, false})
    for (const int stop : StopSignalsAtDefaults::kStops) {
      SCOPED_TRACE(::testing::Message() << (stalledStdout ? "stdout" : "stderr") << " stalled, SIG"
                                        << sigabbrev_np(stop));
      std::ofstream(file("out.wav"), std::ios::trunc) << "old";
      const auto namesBefore = names();
      FullPipe pipe;
      ASSERT_GE(pipe.write, 0) << std::strerror(errno);
      std::string bin = sim(), radio = "radio", in = file("in.wav"), out = file("out.wav");
      char* argv[] = {bin.data(), radio.data(), in.data(), out.data(), nullptr};
      posix_spawn_file_actions_t io;
      posix_spawn_file_actions_init(&io);
      posix_spawn_file_actions_adddup2(&io, pipe.write, stalledStdout ? 1 : 2);
      posix_spawn_file_actions_addopen(&io, stalledStdout ? 2 : 1, file("lines").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = -1;
      const int spawned = ::posix_spawn(&pid, bin.c_str(), &io, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&io);
      ASSERT_EQ(spawned, 0);

      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int status = 0;
      bool ended = false;
      while (waitsIn(pid).find("pipe_write") == std::string::npos &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_NE(waitsIn(pid).find("pipe_write"), std::string::npos) << "never waited on the pipe";
      EXPECT_EQ(slurp(out) != "old", stalledStdout)
          << "OUT in place before the stalled line, or not";
      ASSERT_EQ(::kill(pid, stop), 0);
      // An upper bound only: the stop ends it at once.
      const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
             std::chrono::steady_clock::now() < stopBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!ended) {
        ADD_FAILURE() << "the stop did not end the run: it waits in " << waitsIn(pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        continue;
      }
      if (stalledStdout) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_TRUE(sameBytes(slurp(out), want));
        EXPECT_EQ(slurp(file("lines")), reference.err);
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << "wait status " << status;
        EXPECT_EQ(slurp(out), "old");
      }
      fs::remove(file("lines"));
      EXPECT_EQ(names(), namesBefore);
    }
}

// On a filesystem without unnamed files, what is staged in TMPDIR (IN's copy, or OUT on its way
// to a device) goes into a named file that is removed at once: a stop that comes right after it
// is made, before it is removed, still leaves nothing in TMPDIR, and the run ends by the stop. The
// signal is raised by the preloaded library right after the file is made.
TEST_F(SimOutput, AStopAsAStagedFileIsMadeLeavesNothingInTmpdir) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 7, 9000.0));
  fs::create_directory(dir / "stage");
  struct Case {
    std::string what, args, before;
  };
  const Case cases[] = {
      {"IN's copy", "radio /dev/stdin " + file("out.wav"), "cat " + file("in.wav") + " | "},
      {"OUT staged", "radio " + file("in.wav") + " /dev/null", ""},
  };
  const StopSignalsAtDefaults defaults;
  for (const Case& c : cases)
    for (const int stop : StopSignalsAtDefaults::kStops) {
      SCOPED_TRACE(::testing::Message() << c.what << ", SIG" << sigabbrev_np(stop));
      const std::string vars =
          "TMPDIR=" + file("stage") + " KESTREL_STOP_AFTER=create" +
          " KESTREL_STOP_FOLDER=" + file("stage") + " KESTREL_STOP_SIGNAL=" + std::to_string(stop) +
          " " + preloading(std::string(STOP_AFTER_CALL_LIBRARY) + ":" + NO_UNNAMED_FILES_LIBRARY);
      // exec: the shell gives way to kestrel-sim; at a pipeline's end the shell gives its status.
      const Outcome r = run(c.args, c.before + "exec env " + vars);
      EXPECT_TRUE(r.signal == stop || r.status == 128 + stop)
          << "exit status " << r.status << ", signal " << r.signal << ": " << r.err;
      EXPECT_EQ(r.err,
                std::string("stop_after_call: SIG") + sigabbrev_np(stop) + " after create\n");
      EXPECT_EQ(namesIn(dir / "stage"), std::set<std::string>{}) << "left in TMPDIR";
      EXPECT_FALSE(fs::exists(file("out.wav")));
      for (const auto& left : fs::directory_iterator(dir / "stage")) fs::remove(left.path());
    }
}

// Whether this process may link a file by its descriptor alone (CAP_DAC_READ_SEARCH).
bool mayLinkDescriptors() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_DAC_READ_SEARCH / 32].effective >> (CAP_DAC_READ_SEARCH % 32)) & 1u;
}

// On a system without /proc a file with no name can be named only by its descriptor, which only
// a privileged process may do; any other writes a named temporary file instead. Either way a new
// OUT and a replaced one get the whole result, and nothing else is left in the folder.
TEST_F(SimOutput, WithoutProcOutIsStillPutInPlace) {
  writeWav(file("in.wav"), 8000, 1, SF_FORMAT_PCM_16, signal(80 * 7, 9000.0));
  const Outcome reference = run("radio " + file("in.wav") + " " + file("want.wav"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string want = slurp(file("want.wav"));
  fs::remove(file("want.wav"));
  const std::string noProc = "KESTREL_NO_PROC=1 " + preloading(STOP_AFTER_CALL_LIBRARY);
  for (const bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "privileged" : "unprivileged");
    if (privileged && !mayLinkDescriptors()) continue;  // linking one takes CAP_DAC_READ_SEARCH
    fs::remove(file("out.wav"));
    for (const bool exists : {false, true}) {
      SCOPED_TRACE(exists ? "replaced OUT" : "new OUT");
      if (exists) std::ofstream(file("out.wav")) << "old";
      const Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"),
                            privileged ? noProc : unprivileged(true, noProc));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "stop_after_call: no /proc\n" + reference.err);
      EXPECT_TRUE(sameBytes(slurp(file("out.wav")), want));
      EXPECT_EQ(names(), (std::set<std::string>{"in.wav", "out.wav"}));
    }
  }
}

// At a rate the effect leaves alone, OUT is IN exactly, in IN's container and encoding, whatever
// the encoding, and the summary names the encoding (IN from a pipe gives the same: see
// KestrelSimRadioPipe_test.cpp).
TEST_F(SimOutput, AtARateTheEffectLeavesAloneOutIsInsSamplesExactly) {
  struct Case {
    int subformat, channels;
    std::string name;
  };
  const Case cases[] = {
      {SF_FORMAT_PCM_32, 1, "32-bit PCM"},   {SF_FORMAT_DOUBLE, 2, "64-bit float"},
      {SF_FORMAT_IMA_ADPCM, 1, "IMA ADPCM"}, {SF_FORMAT_ULAW, 1, "u-law"},
      {SF_FORMAT_ALAW, 2, "A-law"},  // not libsndfile's own name, "A-Law"
      {SF_FORMAT_PCM_16, 2, "16-bit PCM"},
  };
  const int rate = 22050;
  const int frames = rate + 123;
  // Samples that a 32-bit float could not carry exactly.
  std::vector<double> samples(static_cast<std::size_t>(frames) * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.9 * std::sin(0.0123 * double(i)) + 1e-9 * double(i % 7);
  const auto decode = [](const std::string& path, SF_INFO& info) {
    info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_TRUE(f) << sf_strerror(nullptr);
    if (!f) return std::vector<double>();
    std::vector<double> out(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_double(f, out.data(), info.frames), info.frames);
    sf_close(f);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = c.channels;
    info.format = SF_FORMAT_WAV | c.subformat;
    SNDFILE* f = sf_open(file("in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_double(f, samples.data(), frames), frames);
    sf_close(f);
    Outcome r = run("radio " + file("in.wav") + " " + file("out.wav"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameBytes(slurp(file("out.wav")), slurp(file("in.wav"))));
    SF_INFO inInfo{}, outInfo{};
    const auto inSamples = decode(file("in.wav"), inInfo);
    const auto outSamples = decode(file("out.wav"), outInfo);
    EXPECT_EQ(outInfo.format, inInfo.format);
    EXPECT_EQ(outInfo.frames, inInfo.frames);
    EXPECT_TRUE(outSamples == inSamples) << "the samples changed";
    EXPECT_EQ(r.out, "kestrel-sim radio: wrote " + file("out.wav") + " (" +
                         std::to_string(inInfo.frames) + " frames, 22050 Hz, " +
                         (c.channels == 1 ? "1 channel, WAV, " : "2 channels, WAV, ") + c.name +
                         ")\n");
    EXPECT_EQ(r.err, "kestrel-sim radio: 22050 Hz is not a rate the radio effect filters: " +
                         file("out.wav") + " is " + file("in.wav") + " unchanged\n");
  }

  // Where a piped IN's copy cannot be kept, from the start or part way (the file size limit), the
  // run says so and leaves no OUT.
  fs::create_directory(dir / "stage");
  writeWav(file("in.wav"), 48000, 2, SF_FORMAT_FLOAT, std::vector<float>(48000 * 2, 0.25f));
  struct Refusal {
    std::string before, reason;
  };
  const Refusal refusals[] = {
      {"TMPDIR=" + file("gone"),
       "cannot stage it in \"" + file("gone") + "\" (TMPDIR): No such file or directory"},
      {"TMPDIR=" + file("stage") + " prlimit --fsize=100000",
       "cannot stage it in \"" + file("stage") + "\" (TMPDIR): File too large"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.before);
    fs::remove(file("out.wav"));
    Outcome r =
        run("radio /dev/stdin " + file("out.wav"), "cat " + file("in.wav") + " | " + c.before);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrel-sim radio: cannot read \"/dev/stdin\": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(file("out.wav")));
    EXPECT_TRUE(fs::is_empty(dir / "stage")) << "IN's copy was left in TMPDIR";
  }
}

}  // namespace
}  // namespace kestrel
