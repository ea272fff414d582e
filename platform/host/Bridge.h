// The JavaScript host's bridge: the object that a running host hands to its factory's delegate
// when it asks for the bundle location. It may carry a bundle location of its own (a host that
// was asked to load a particular bundle); most bridges have none.
//
// Immutable after creation; any thread.
#pragma once

#include <optional>

#include "platform/foundation/Object.h"
#include "platform/host/URL.h"

namespace kestrel::host {

class Bridge : public foundation::Object {
 public:
  explicit Bridge(std::optional<URL> bundleURL = std::nullopt) : bundleURL_(std::move(bundleURL)) {}

  // The bridge's own bundle location, or none.
  const std::optional<URL>& bundleURL() const { return bundleURL_; }

 private:
  std::optional<URL> bundleURL_;
};

}  // namespace kestrel::host
