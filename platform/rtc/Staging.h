// Where bytes that cannot go straight to their place are kept meanwhile: an unnamed file in
// TMPDIR (else /tmp), gone with its last descriptor however the process ends. The output of a
// FIFO, a device or a file rewritten in place is staged there whole, and so is an input read from
// a pipe, as it is read, so that it can be read again.
// Messages name the folder and say where it came from: `cannot stage the output in "/full"
// (TMPDIR): No space left on device`. A value type; any thread.
#pragma once

#include <string>

namespace kestrel::rtc {

struct Staging {
  std::string folder;
  bool fromEnvironment = false;        // the folder is TMPDIR's
  std::string subject = "the output";  // what is staged, for messages

  // TMPDIR when it is set and not empty, else /tmp.
  static Staging find(std::string subject = "the output");
  // `cannot stage <subject> in "<folder>"[ (TMPDIR)]: <reason>`
  std::string failure(const std::string& reason) const;
  // Whether a file can be made there, judged without making one; false with the message.
  bool check(std::string& error) const;
  // A new empty read-write file there with no name (a named one, unlinked at once, where the
  // filesystem has no unnamed files: held for removal on a stop signal from before it is made,
  // see FreshName); close-on-exec; -1 with errno set.
  int open() const;
};

// A file in `folder` (a descriptor) with no name, gone with its last descriptor however the
// process ends; -1 with errno set, EOPNOTSUPP where the folder's filesystem (or the kernel) has
// no such files. A new file's mode is 0666 less the umask, as a plainly created file's.
int openUnnamed(int folder);

}  // namespace kestrel::rtc
