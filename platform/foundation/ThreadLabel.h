// Thread labels: the full label is kept here (the OS name is cut to 15 bytes on Linux).
#pragma once

#include <string>
#include <string_view>

namespace kestrel::foundation {

// Names the calling thread: the full label for currentThreadLabel(), the first 15 bytes for
// the OS (seen in debuggers and /proc).
void setCurrentThreadLabel(std::string_view label);
// The calling thread's label, or "" when it was never given one.
std::string currentThreadLabel();
// Whether the calling thread is the process's main thread.
bool isMainThread();

}  // namespace kestrel::foundation
