// Threads with a label and a quality of service, started detached: the body owns whatever it
// captures until it returns, as a platform thread holds its block.
#pragma once

#include <functional>
#include <string>

namespace kestrel::foundation {

// The platform's quality-of-service classes and their values.
enum class QualityOfService : int {
  userInteractive = 0x21,
  userInitiated = 0x19,
  utility = 0x11,
  background = 0x09,
  defaultClass = -1,
};

struct ThreadOptions {
  std::string label;
  QualityOfService qualityOfService = QualityOfService::defaultClass;
};

// Starts a thread running `body`, labelled (setCurrentThreadLabel) and with the given quality of
// service; returns at once. Answers false when no thread could be started (the body is dropped).
// Linux has no quality-of-service classes: the value is kept for currentQualityOfService(), and
// background/utility lower the thread's nice value; the others leave it as inherited.
bool startDetachedThread(ThreadOptions options, std::function<void()> body);

// The calling thread's quality of service (defaultClass for threads not started here).
QualityOfService currentQualityOfService();

}  // namespace kestrel::foundation
