/*
 * Reads the update bundle's location from the environment on every call and answers it as a file
 * URL, but only when it names an existing regular file; a failed check counts as no update.
 */
#include "platform/host/UpdateComponent.h"

#include <cstdlib>
#include <filesystem>

namespace kestrel::host {

std::shared_ptr<UpdateComponent> UpdateComponent::shared() {
  static const auto component = std::make_shared<UpdateComponent>();
  return component;
}

std::optional<URL> UpdateComponent::launchedBundleURL() const {
  const char* configured = std::getenv("KESTREL_UPDATE_BUNDLE");
  if (!configured || !*configured) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(configured, ec)) return std::nullopt;
  return URL::fileURL(configured);
}

}  // namespace kestrel::host
