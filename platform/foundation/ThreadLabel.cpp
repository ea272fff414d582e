/*
 * Keeps each thread's full label in thread-local storage and gives the OS a 15-byte cut.
 */
#include "platform/foundation/ThreadLabel.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrel::foundation {

namespace {
thread_local std::string label;
}

void setCurrentThreadLabel(std::string_view newLabel) {
  label = std::string(newLabel);
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

std::string currentThreadLabel() { return label; }

// The main thread's thread id equals the process id.
bool isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace kestrel::foundation
