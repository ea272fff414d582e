/*
 * Stores attachments in a map whose std::less<> comparator lets string_view keys be looked up
 * without building a temporary string.
 */
#include "platform/coremedia/SampleBuffer.h"

namespace kestrel::coremedia {

void SampleBuffer::setAttachment(std::string_view key, foundation::Value value) {
  // A key already present has its value replaced.
  attachments_.insert_or_assign(std::string(key), std::move(value));
}

void SampleBuffer::removeAttachment(std::string_view key) {
  auto found = attachments_.find(key);
  // A missing key is a no-op.
  if (found != attachments_.end()) attachments_.erase(found);
}

const foundation::Value* SampleBuffer::attachment(std::string_view key) const {
  auto found = attachments_.find(key);
  // The pointer stays valid until the key is removed or the buffer is destroyed.
  return found == attachments_.end() ? nullptr : &found->second;
}

}  // namespace kestrel::coremedia
