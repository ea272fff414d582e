// The JavaScript host's delegate: tells the host where the JavaScript bundle lies, the app's
// resource "main" of type "jsbundle". A bridge with a bundle location of its own gets that one.
//
// Stateless; the host calls it on the main thread. Derived classes may replace bundleURL(), and
// sourceURL() then answers with theirs.
#pragma once

#include <optional>

#include "platform/host/Bridge.h"
#include "platform/host/HostFactoryDelegate.h"
#include "platform/host/URL.h"

namespace kestrel {

class HostDelegate : public host::HostFactoryDelegate {
 public:
  std::optional<host::URL> sourceURL(const host::Bridge& bridge) override;
  std::optional<host::URL> bundleURL() override;
};

}  // namespace kestrel
