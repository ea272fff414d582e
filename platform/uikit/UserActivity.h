// A continued user activity (NSUserActivity) and the restoration handler that comes with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace kestrel::uikit {

class UserActivity : public foundation::Object {
 public:
  explicit UserActivity(std::string type) : activityType(std::move(type)) {}

  std::string activityType;
  std::optional<std::string> webpageURL;  // an absolute URL string
  foundation::Value::Dictionary userInfo;
};

// Takes the restorable objects (UIUserActivityRestoring), or none.
using RestorationHandler =
    std::function<void(std::optional<std::vector<std::shared_ptr<foundation::Object>>>)>;

}  // namespace kestrel::uikit
