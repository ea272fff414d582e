// Descriptors 0, 1 and 2 of this process, made sure to be open.
//
// A process started with one of them closed hands that number to the next file or socket it
// opens: its log lines (stderr) or its output (stdout) would then land in that file, and a path
// such as /dev/stdout would lead back to it. Each executable calls this first in main, before it
// opens anything; a closed one is opened on /dev/null, read and write, and is inherited as a
// standard descriptor is.
// Threads: call it before the process starts any other thread.
#pragma once

namespace kestrel::foundation {

// False when a closed one could not be opened (no /dev/null): the process should then end.
bool openStandardDescriptors();

}  // namespace kestrel::foundation
