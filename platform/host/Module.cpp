/*
 * Stores the module's application context and passes sendEvent through it; events are dropped when
 * the module has no context.
 */
#include "platform/host/Module.h"

namespace kestrel::host {

Module::Module(std::shared_ptr<AppContext> appContext) : appContext_(std::move(appContext)) {}

void Module::sendEvent(std::string_view name, foundation::Value::Dictionary body) const {
  if (appContext_) appContext_->emit(*this, name, body);
}

}  // namespace kestrel::host
