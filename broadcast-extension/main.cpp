// KestrelBroadcast: the broadcast upload extension's executable. The broadcast service's host
// makes the principal class named in Info.plist and drives it.
#include "broadcast-extension/SampleHandler.h"
#include "platform/replaykit/ExtensionHost.h"

int main(int argc, char** argv) {
  kestrel::registerExtensionClasses();
  return kestrel::replaykit::runBroadcastUploadExtension(argc, argv);
}
