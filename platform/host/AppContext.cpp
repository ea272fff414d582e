/*
 * Stores the event handler behind a shared pointer, so emit copies it under the lock and calls it
 * unlocked.
 */
#include "platform/host/AppContext.h"

namespace kestrel::host {

void AppContext::setEventHandler(EventHandler handler) {
  auto next = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  handler_ = std::move(next);
}

bool AppContext::emit(const Module& sender, std::string_view event,
                      const foundation::Value::Dictionary& body) const {
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the handler alive even if it is replaced or cleared meanwhile.
    handler = handler_;
  }
  if (!handler) return false;
  (*handler)(sender, event, body);
  return true;
}

}  // namespace kestrel::host
