#include "ios/Kestrel/HostDelegate.h"

#include "platform/foundation/Bundle.h"

namespace kestrel {

std::optional<host::URL> HostDelegate::sourceURL(const host::Bridge& bridge) {
  if (const auto& own = bridge.bundleURL()) return own;
  return bundleURL();
}

std::optional<host::URL> HostDelegate::bundleURL() {
  // The app's own resource only: no development server, no setting.
  auto resource = foundation::Bundle::main()->urlForResource("main", "jsbundle");
  if (!resource) return std::nullopt;
  return host::URL::fileURL(*resource);
}

}  // namespace kestrel
