// The update component: when an update has been launched, its bundle is the one the host runs.
//
// Off unless configured: the environment variable KESTREL_UPDATE_BUNDLE names the launched
// update's bundle file. An unset or empty variable, or a name that is no regular file, means no
// update (the app's own bundle runs). Read when asked; any thread.
#pragma once

#include <memory>
#include <optional>

#include "platform/host/URL.h"

namespace kestrel::host {

class UpdateComponent {
 public:
  virtual ~UpdateComponent() = default;
  static std::shared_ptr<UpdateComponent> shared();

  // The launched update's bundle, or none.
  virtual std::optional<URL> launchedBundleURL() const;
};

}  // namespace kestrel::host
