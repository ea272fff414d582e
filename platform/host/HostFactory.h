// The host factory: made with a delegate, it is what the framework's scene delegate reads from
// the application delegate to start the JavaScript host. It finds the bundle for a bridge: the
// update component answers first, with the bundle of the update it launches; only when that
// gives none is the delegate asked (sourceURL(for: bridge)).
//
// Threads: main thread. Ownership: the application delegate holds the factory; the factory holds
// its delegate.
#pragma once

#include <memory>
#include <optional>

#include "platform/foundation/Object.h"
#include "platform/host/Bridge.h"
#include "platform/host/HostFactoryDelegate.h"
#include "platform/host/URL.h"
#include "platform/host/UpdateComponent.h"

namespace kestrel::host {

class HostFactory : public foundation::Object {
 public:
  // `updates` null means the process's update component.
  explicit HostFactory(std::shared_ptr<HostFactoryDelegate> delegate,
                       std::shared_ptr<UpdateComponent> updates = nullptr);

  const std::shared_ptr<HostFactoryDelegate>& delegate() const { return delegate_; }

  // Where the bundle for `bridge` lies: the launched update's bundle, else the delegate's answer.
  std::optional<URL> bundleURL(const Bridge& bridge) const;

 private:
  std::shared_ptr<HostFactoryDelegate> delegate_;
  std::shared_ptr<UpdateComponent> updates_;
};

}  // namespace kestrel::host
