/*
 * Installs SIG_IGN for SIGXFSZ with an empty signal mask, replacing any earlier handler.
 */
#include "platform/foundation/FileSizeLimit.h"

#include <signal.h>

namespace kestrel::foundation {

void failWritesPastFileSizeLimit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace kestrel::foundation
