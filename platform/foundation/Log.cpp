/*
 * Writes each line to stderr under one process-wide mutex, which also guards the capture vector.
 * Nested LogCapture objects share that one vector: captureDepth counts them, the first creates the
 * vector and the last frees it.
 */
#include "platform/foundation/Log.h"

#include <unistd.h>

#include <mutex>

namespace kestrel::foundation {

namespace {
std::mutex logMutex;
std::vector<std::string>* captured = nullptr;  // guarded by logMutex
// Also guarded by logMutex; it changes only in the LogCapture constructor and destructor.
int captureDepth = 0;
}  // namespace

void systemLog(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(logMutex);
  // One write call per line, so lines from several threads do not interleave.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // A failed or zero-length write drops the rest of the line, yet the capture below still
    // records it.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Captured lines are stored without the added newline.
  if (captured) captured->emplace_back(line);
}

LogCapture::LogCapture() {
  std::lock_guard lock(logMutex);
  if (captureDepth++ == 0) captured = new std::vector<std::string>;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(logMutex);
  if (--captureDepth == 0) {
    delete captured;
    captured = nullptr;
  }
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(logMutex);
  // The copy is made under the lock, so it never races a concurrent systemLog.
  return captured ? *captured : std::vector<std::string>{};
}

}  // namespace kestrel::foundation
