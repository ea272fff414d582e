// Where a finished file goes: the content is written into descriptor() and put in place only at
// commit(), so that nothing a destination path names is half-written or lost on failure.
//
// - Symbolic links are followed, as the system follows them, to the file they finally name, which
//   may not exist yet; a link's text may be as long as the system takes.
// - A regular file there (or none), in a folder that takes new names, is replaced whole: the
//   content goes into a file with no name (O_TMPFILE) in that folder; commit() links it under the
//   destination's name when that name is free, else under a short fresh `.kestrel-XXXXXXXX` name
//   that it at once renames over the file. It takes the replaced file's permission bits, never
//   a bit more (else nothing is put in place), and its owner and group wherever the system lets
//   the caller give them (a group the caller is in, at least); a new file gets 0666 less the
//   umask. Where the folder's filesystem has no unnamed files, or one could not be named at
//   commit (no /proc, and no privilege to link a descriptor), the short name is created up
//   front. Everything is done relative to a descriptor of the folder, so any destination path
//   the system takes works. A named temporary file is removed when the OutputFile is destroyed
//   without a commit and when the process is stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT
//   (foundation::RemovedOnStop).
// - A regular file that may be written in a folder that takes no new name (no write permission
//   on it, or the sticky bit and the file is neither ours nor the folder's) is rewritten in place
//   at commit(): it keeps its owner, mode and links; the folder gains nothing.
// - A FIFO or character device (a pipe, a terminal, /dev/stdout) is written into at commit().
//   For these and for files rewritten in place the content is staged whole in an unnamed file in
//   TMPDIR (else /tmp) first: a file's header may get its sizes only at the end, and such outputs
//   cannot seek back or must not be left half-written by a failed run.
// - A stop by SIGINT, SIGTERM, SIGHUP or SIGQUIT that comes while commit() puts a replaced, new
//   or in-place file in place waits until it is done (foundation::holdStops): the file is then
//   whole, and never half-renamed or half-rewritten by a stop. If commit() fails, the file is as
//   it was (but for a failed write into a file rewritten in place) and the stop is then carried
//   out. If it succeeds, the stop is carried out at its end too, unless the process said with
//   endStopsInSuccessAfterCommit() that its output in place ends its work: then that stop, and
//   any that comes later, ends the process at once with exit status 0 (foundation::
//   stopsEndInSuccess), so that it neither reports its success as a failure nor waits on a
//   stalled stream to be stopped.
//   A FIFO or character device is written into without holding stops: a reader that stalls would
//   make the process impossible to stop, and bytes already sent cannot be taken back.
// - A directory, socket or block device is refused, and so is a file the caller may not write
//   (judged with the effective ids, as opening it would judge).
// Every descriptor opened is close-on-exec. Messages are whole, e.g. `cannot write "x.wav":
// Permission denied` or `cannot stage the output in "/full" (TMPDIR): No space left on device`.
// Threads: one thread at a time for each OutputFile; endStopsInSuccessAfterCommit() from any.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/RemovedOnStop.h"

namespace kestrel::rtc {

class OutputFile {
 public:
  // Whether create() would take `path` and could put a file there, judged without opening or
  // changing anything; false with the message. Lets a caller refuse before it does any work.
  static bool accepts(const std::string& path, std::string& error);
  // Null with the message when the destination is refused or cannot be prepared. Opening a FIFO
  // waits for its reader.
  static std::unique_ptr<OutputFile> create(const std::string& path, std::string& error);
  ~OutputFile();  // without a successful commit(): nothing is left, nothing is written into
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The content's descriptor: read-write, seekable, empty at first. It stays ours.
  int descriptor() const { return fd_; }
  // The message for `reason`, a failure to write the content: it names the destination, or the
  // staging folder where the content is staged.
  std::string failure(const std::string& reason) const;
  // Fills the content with the bytes of `from` (seekable, named `fromPath` in messages) from its
  // first byte to its end.
  bool copyFrom(int from, const std::string& fromPath, std::string& error);
  // Puts the content in place (see above); false with the message, and nothing in place, on
  // failure. Once only.
  bool commit(std::string& error);
  // From now on, for the rest of the process, a successful commit() makes a stop end the process
  // with status 0 (see above): for a program whose work is done once its output is in place.
  static void endStopsInSuccessAfterCommit();

 private:
  enum class Kind { replace, rewrite, stream };
  OutputFile() = default;
  bool linkContentAs(const std::string& name);
  bool commitReplace(std::string& error);
  bool commitInto(std::string& error);

  Kind kind_ = Kind::replace;
  std::string path_;  // as the caller named it, for messages
  int fd_ = -1;       // the content
  // replace: the destination's folder and its name there; the temporary name while it has one
  // (empty while the content has no name).
  int folder_ = -1;
  std::string name_;
  std::string tempName_;
  std::optional<foundation::RemovedOnStop> tempHeld_;
  // rewrite and stream: the destination, opened for writing, and where the content is staged.
  int target_ = -1;
  std::string staging_;
  bool stagingFromEnvironment_ = false;
};

}  // namespace kestrel::rtc
