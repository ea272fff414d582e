// The provider protocol: how the framework's scene delegate reads an application delegate's
// window, host factory and module name, and writes its window. An application delegate adopts it
// next to its base class; the module name defaults to "main".
//
// Threads: main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/host/HostFactory.h"
#include "platform/uikit/Window.h"

namespace kestrel::host {

class HostFactoryProvider {
 public:
  virtual ~HostFactoryProvider() = default;

  // Same signatures as the application delegate's window property, so one override in an
  // application delegate serves both.
  virtual std::shared_ptr<uikit::Window> window() const = 0;
  virtual void setWindow(std::shared_ptr<uikit::Window> window) = 0;
  virtual std::shared_ptr<HostFactory> hostFactory() const = 0;
  // The JavaScript module that the host runs.
  virtual std::string moduleName() const { return "main"; }
};

}  // namespace kestrel::host
