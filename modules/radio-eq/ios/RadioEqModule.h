// "RadioEq": the JavaScript side's switch of the radio voice effect.
//
// "setEnabled"(Boolean) writes the processor's enabled flag and, when true, registers the
// processor as a render pre-processor of the media client, found at run time by name
// ("RTCAudioProcessingManager", "sharedInstance", "addRenderPreProcessor:"). A failed attempt
// writes one log line and is made again at the next "setEnabled" true. The destroy hook
// unregisters the processor; releasing the module without it leaves the processor registered.
//
// Threads: no lock of its own. "setEnabled" and the destroy hook run on the thread the framework
// calls them on, never at the same time for one module (the framework's contract). The enabled
// flag is atomic; the audio side reads it per block. Registering may run the processor's
// initialise on the calling thread, inside the media client's lock.
// Ownership: the module owns its processor; the definition's closures hold the module.
#pragma once

#include <memory>

#include "modules/radio-eq/ios/RadioEqProcessor.h"
#include "platform/host/Module.h"
#include "platform/host/ModuleRegistry.h"

namespace kestrel::radio {

class RadioEqModule final : public host::Module {
 public:
  explicit RadioEqModule(std::shared_ptr<host::AppContext> appContext);

  host::ModuleDefinition definition() override;

  // This module's entry for the app's generated module list.
  static host::ModuleProvider provider();

  // The processor this module switches and registers (never null).
  const std::shared_ptr<RadioEqProcessor>& eqProcessor() const { return processor; }

 private:
  void setEnabled(bool value);
  void attach();
  void detach();

  const std::shared_ptr<RadioEqProcessor> processor;
  bool attached;
};

}  // namespace kestrel::radio
