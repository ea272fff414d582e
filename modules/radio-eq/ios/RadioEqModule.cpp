/*
 * Links the JavaScript "setEnabled" call to the media client's audio-processing manager, reached
 * only through run-time lookups by class and selector name. setEnabled always stores the flag on
 * the one shared processor. attach() registers that processor at most once, with attached guarding
 * against adding it twice. detach(), run from the destroy hook, clears attached before
 * unregistering, and unregisters only when the manager and its remove call are still found.
 */
#include "modules/radio-eq/ios/RadioEqModule.h"

#include <array>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

namespace kestrel::radio {

namespace {

using foundation::Object;
using foundation::Runtime;
using foundation::Value;

// The media client's names: its audio-processing manager and the manager's calls.
constexpr std::string_view kManagerClass = "RTCAudioProcessingManager";
constexpr std::string_view kSharedInstance = "sharedInstance";
constexpr std::string_view kAddRenderPreProcessor = "addRenderPreProcessor:";
constexpr std::string_view kRemoveRenderPreProcessor = "removeRenderPreProcessor:";

// The manager's shared instance, looked up anew each time; null when any step is missing.
std::shared_ptr<Object> sharedManager() {
  // Each step can fail (unknown class, no sharedInstance, a non-object result, or an object
  // outside the root class), and each failure gives null.
  const foundation::Class* cls = Runtime::classNamed(kManagerClass);
  if (!cls || !cls->respondsTo(kSharedInstance)) return nullptr;
  std::shared_ptr<Object> instance = cls->perform(kSharedInstance).asObject();
  if (!instance || !instance->isKindOf(Runtime::rootClass())) return nullptr;
  return instance;
}

}  // namespace

RadioEqModule::RadioEqModule(std::shared_ptr<host::AppContext> appContext)
    : Module(std::move(appContext)),
      processor(std::make_shared<RadioEqProcessor>()),
      attached(false) {}

host::ModuleDefinition RadioEqModule::definition() {
  auto self = strongSelf<RadioEqModule>();
  host::ModuleDefinition d("RadioEq");
  // The destroy hook is the only path that unregisters the processor.
  d.function("setEnabled", [self](bool enabled) { self->setEnabled(enabled); }).onDestroy([self] {
    self->detach();
  });
  return d;
}

host::ModuleProvider RadioEqModule::provider() {
  return host::moduleProvider<RadioEqModule>("RadioEqModule");
}

void RadioEqModule::setEnabled(bool value) {
  // Disabling only clears the flag; the processor stays registered until detach().
  processor->enabled.store(value);
  if (value) attach();
}

void RadioEqModule::attach() {
  // A failed lookup leaves attached false, so the next enabling call tries again.
  if (attached) return;
  std::shared_ptr<Object> manager = sharedManager();
  if (!manager) {
    foundation::systemLog("[RadioEq] " + std::string(kManagerClass) +
                          " unavailable \u2014 radio EQ disabled");
    return;
  }
  if (!manager->respondsToSelector(kAddRenderPreProcessor)) {
    foundation::systemLog("[RadioEq] " + std::string(kAddRenderPreProcessor) +
                          " missing \u2014 radio EQ disabled");
    return;
  }
  // The processor is passed as a plain object, the single argument of addRenderPreProcessor:.
  std::array<Value, 1> args{Value(std::static_pointer_cast<Object>(processor))};
  manager->perform(kAddRenderPreProcessor, args);
  attached = true;
}

void RadioEqModule::detach() {
  if (!attached) return;
  // Cleared before the lookup, so even a missing manager leaves the module unattached, and a later
  // attach() registers again.
  attached = false;
  std::shared_ptr<Object> manager = sharedManager();
  // With no manager or no remove call, nothing is unregistered.
  if (!manager || !manager->respondsToSelector(kRemoveRenderPreProcessor)) return;
  std::array<Value, 1> args{Value(std::static_pointer_cast<Object>(processor))};
  manager->perform(kRemoveRenderPreProcessor, args);
}

}  // namespace kestrel::radio
