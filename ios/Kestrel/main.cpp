// The app's entry point: the UIKit main loop with AppDelegate as the application delegate.
#include <sysexits.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ios/Kestrel/AppDelegate.h"
#include "platform/foundation/FileSizeLimit.h"
#include "platform/foundation/StandardDescriptors.h"
#include "platform/uikit/ApplicationMain.h"

int main(int argc, char** argv) {
  // Before anything is opened: no file or socket of the app may take a standard descriptor.
  if (!kestrel::foundation::openStandardDescriptors()) return EX_OSERR;
  // A write past the file size limit fails as a write, and is reported as one.
  kestrel::foundation::failWritesPastFileSizeLimit();
  // The name comes from the class itself, so a renamed class cannot leave a stale literal here.
  const std::string delegateClassName = kestrel::AppDelegate::runtimeClass().name();
  std::exit(UIApplicationMain(argc, argv, std::nullopt, delegateClassName));
}
