// An error value (NSError): a domain, an integer code and a user-info dictionary. A plain value
// type, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace kestrel::foundation {

// NSLocalizedDescriptionKey.
inline constexpr std::string_view localizedDescriptionKey = "NSLocalizedDescription";

struct Error {
  std::string domain;
  std::int64_t code = 0;
  Value::Dictionary userInfo;

  // The text under localizedDescriptionKey; else a generic description from domain and code.
  std::string localizedDescription() const {
    if (auto it = userInfo.find(localizedDescriptionKey); it != userInfo.end())
      if (const auto* text = it->second.asText()) return *text;
    return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
  }
};

}  // namespace kestrel::foundation
