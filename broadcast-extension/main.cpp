// KestrelBroadcast: the broadcast upload extension's executable. The broadcast service's host
// makes the principal class named in Info.plist and drives it.
#include <sysexits.h>

#include "broadcast-extension/SampleHandler.h"
#include "platform/foundation/FileSizeLimit.h"
#include "platform/foundation/StandardDescriptors.h"
#include "platform/replaykit/ExtensionHost.h"

int main(int argc, char** argv) {
  // First: a stop at any moment is then the user's stop, taken by the host.
  kestrel::replaykit::blockStopSignals();
  // Before anything is opened: the frame socket must not take a standard descriptor.
  if (!kestrel::foundation::openStandardDescriptors()) return EX_OSERR;
  // A write past the file size limit fails as a write, and is reported as one.
  kestrel::foundation::failWritesPastFileSizeLimit();
  kestrel::registerExtensionClasses();
  return kestrel::replaykit::runBroadcastUploadExtension(argc, argv);
}
