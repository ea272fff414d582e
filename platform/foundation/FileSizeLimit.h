// The file size limit (RLIMIT_FSIZE, `ulimit -f`) met as a write error, not as a kill.
//
// By default a write past the limit ends the process by SIGXFSZ: it gets no chance to say what
// could not be written, to leave the file it replaces as it was, or to remove its temporary
// files. With the signal ignored, that write fails with EFBIG ("File too large") instead, and the
// process handles it as any failed write. Each executable calls this at the start of main; the
// choice is inherited by the processes it starts.
// Threads: call it before the process starts any other thread.
#pragma once

namespace kestrel::foundation {

void failWritesPastFileSizeLimit();

}  // namespace kestrel::foundation
