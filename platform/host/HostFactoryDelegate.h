// The host factory's delegate: the object that the host factory asks where the JavaScript bundle
// lies. Apps derive from it and replace the two bundle-location operations; the base answers
// `bundleURL()` for any bridge and has no bundle of its own.
//
// Threads: the host calls it on the main thread. Ownership: whoever made it (the application
// delegate) and the factory hold it; it holds its dependency provider.
#pragma once

#include <memory>
#include <optional>

#include "platform/foundation/Object.h"
#include "platform/host/Bridge.h"
#include "platform/host/DependencyProvider.h"
#include "platform/host/URL.h"

namespace kestrel::host {

class HostFactoryDelegate : public foundation::Object {
 public:
  // The build-time lists of the host's native pieces (module classes and so on); null until set.
  std::shared_ptr<DependencyProvider> dependencyProvider() const { return dependencyProvider_; }
  void setDependencyProvider(std::shared_ptr<DependencyProvider> provider) {
    dependencyProvider_ = std::move(provider);
  }

  // The bundle location for a running host's bridge.
  virtual std::optional<URL> sourceURL(const Bridge&) { return bundleURL(); }
  // The bundle location when no bridge is involved.
  virtual std::optional<URL> bundleURL() { return std::nullopt; }

 private:
  std::shared_ptr<DependencyProvider> dependencyProvider_;
};

}  // namespace kestrel::host
