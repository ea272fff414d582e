// The system log: one line of plain text per call, written to stderr. Tests capture the lines
// with LogCapture. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrel::foundation {

// NSLog: writes `line` as one line (a newline is added).
void systemLog(std::string_view line);

// While alive, collects every line written to the system log (they still reach stderr).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
};

}  // namespace kestrel::foundation
