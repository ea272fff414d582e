/*
 * Resolves a bridge's bundle location, preferring the launched update's bundle over the delegate's
 * answer.
 */
#include "platform/host/HostFactory.h"

namespace kestrel::host {

HostFactory::HostFactory(std::shared_ptr<HostFactoryDelegate> delegate,
                         std::shared_ptr<UpdateComponent> updates)
    : delegate_(std::move(delegate)),
      updates_(updates ? std::move(updates) : UpdateComponent::shared()) {}

std::optional<URL> HostFactory::bundleURL(const Bridge& bridge) const {
  if (auto update = updates_->launchedBundleURL()) return update;
  // With neither an update nor a delegate there is no bundle location.
  if (!delegate_) return std::nullopt;
  return delegate_->sourceURL(bridge);
}

}  // namespace kestrel::host
