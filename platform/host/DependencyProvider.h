// The dependency provider: the build-time lists of the JavaScript host's native pieces. The host
// registers the module classes it lists when it starts.
//
// GeneratedDependencyProvider is the app's: its lists come from code that the app's build
// generates, which defines generatedModuleList(). Each creation gives a fresh instance holding
// those lists.
//
// Immutable after creation; any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/host/ModuleRegistry.h"

namespace kestrel::host {

class DependencyProvider : public foundation::Object {
 public:
  // The module classes the host registers, in order.
  virtual ModuleList moduleProviders() const = 0;
  // Native view components by name (this host draws none).
  virtual std::vector<std::string> componentNames() const { return {}; }
};

// Defined by the app's generated code: the app's module list.
ModuleList generatedModuleList();

class GeneratedDependencyProvider final : public DependencyProvider {
 public:
  GeneratedDependencyProvider() : modules_(generatedModuleList()) {}
  ModuleList moduleProviders() const override { return modules_; }

 private:
  ModuleList modules_;
};

}  // namespace kestrel::host
