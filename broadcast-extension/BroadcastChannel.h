// What the extension shares with the app outside the frame stream: the app-group identifier, the
// frame socket's path in the group's container, the broadcast notifications, and the reasons,
// codes and messages with which the extension ends a broadcast itself.
//
// A namespace of stateless operations plus one value kept per process (appGroup). Every member
// may be used from any thread; nothing here fails visibly or logs: an absent result is the only
// signal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace kestrel::BroadcastChannel {

// The broadcast notifications, by their text values.
enum class Event { started, stopped };

// "broadcast.started", "broadcast.stopped".
std::string_view textValue(Event event);
// The event whose text value is exactly `text` (case-sensitive); none for any other text.
std::optional<Event> eventFromText(std::string_view text);

// Why the extension ends a broadcast itself.
enum class EndReason { stopped, appNotReady, unavailable };

// 1, 2, 3 in the order of the cases.
int code(EndReason reason);
// The user-facing message, in Spanish or English by the user's preferred languages now.
std::string message(EndReason reason);
// The same for a given preferred-language list.
std::string message(EndReason reason, const std::vector<std::string>& preferredLanguages);
// Spanish when the list is empty or its first tag begins with the lower-case letters "es".
bool prefersSpanish(const std::vector<std::string>& preferredLanguages);

// The value of "RTCAppGroupIdentifier" in the extension's main bundle when it is text (empty
// text included); absent otherwise. Read at the first use in the process and kept.
const std::optional<std::string>& appGroup();
// The rule behind appGroup, for the value found under the key (null: no value).
std::optional<std::string> appGroupFromValue(const foundation::Value* value);

// The group's container path, one separator, "rtc_SSFD"; absent when appGroup is absent or the
// platform knows no container for it. Worked out anew at each call.
std::optional<std::string> socketPath();

// The notification name: the group, ".", the event's text value.
std::string notificationName(std::string_view group, Event event);
// Posts the event's notification system-wide, with no payload; nothing when appGroup is absent.
void post(Event event);

}  // namespace kestrel::BroadcastChannel
