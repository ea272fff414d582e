/*
 * Maps the broadcast events and end reasons to their text, codes and user-facing messages, and
 * derives the app group, socket path and notification names from the main bundle's info
 * dictionary. appGroup reads the bundle once per process; socketPath and post build on it, so both
 * give nothing when the key is missing or not text. The message table is indexed by the EndReason
 * value, so its rows must stay in the enum's order.
 */
#include "broadcast-extension/BroadcastChannel.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"

namespace kestrel::BroadcastChannel {
namespace {

constexpr std::string_view appGroupKey = "RTCAppGroupIdentifier";
constexpr std::string_view socketFileName = "rtc_SSFD";

struct Messages {
  std::string_view english;
  std::string_view spanish;
};

// UTF-8, precomposed letters, plain ASCII apostrophe.
constexpr Messages messages[] = {
    {"Bodycam stopped.", "Bodycam detenida."},
    {"Open Kestrel and start your bodycam from there.",
     "Abre Kestrel y empieza la bodycam desde ah\xC3\xAD."},
    {"Screen sharing isn't available in this build of Kestrel.",
     "Compartir pantalla no est\xC3\xA1 disponible en esta versi\xC3\xB3n de Kestrel."},
};

}  // namespace

// Every value other than started gives the stopped text, so a new Event case would need its own
// branch here and in eventFromText.
std::string_view textValue(Event event) {
  return event == Event::started ? "broadcast.started" : "broadcast.stopped";
}

// Exact, case-sensitive comparison: any other spelling or case gives no event.
std::optional<Event> eventFromText(std::string_view text) {
  if (text == "broadcast.started") return Event::started;
  if (text == "broadcast.stopped") return Event::stopped;
  return std::nullopt;
}

// The enum's value plus one: stopped gives 1, appNotReady 2, unavailable 3.
int code(EndReason reason) { return static_cast<int>(reason) + 1; }

// Only the first tag counts, and only its leading "es": "es-MX" is Spanish, "en-ES" is English. An
// empty list also chooses Spanish.
bool prefersSpanish(const std::vector<std::string>& preferredLanguages) {
  return preferredLanguages.empty() || preferredLanguages.front().starts_with("es");
}

std::string message(EndReason reason, const std::vector<std::string>& preferredLanguages) {
  // The enum value is used directly as the row index, so rows follow the order stopped,
  // appNotReady, unavailable.
  const Messages& m = messages[static_cast<int>(reason)];
  return std::string(prefersSpanish(preferredLanguages) ? m.spanish : m.english);
}

std::string message(EndReason reason) { return message(reason, foundation::preferredLanguages()); }

// Null or a non-text value gives no group; text is kept as it is, empty text included.
std::optional<std::string> appGroupFromValue(const foundation::Value* value) {
  if (!value || !value->isText()) return std::nullopt;
  return *value->asText();
}

// Computed by the first caller and kept for the process; a function-local static is initialised
// once even when several threads call at the same time.
const std::optional<std::string>& appGroup() {
  static const std::optional<std::string> group =
      appGroupFromValue(foundation::Bundle::main()->objectForInfoDictionaryKey(appGroupKey));
  return group;
}

// Looked up on every call: the container can be absent even when the group is set, and then there
// is no path.
std::optional<std::string> socketPath() {
  const auto& group = appGroup();
  if (!group) return std::nullopt;
  auto container = foundation::containerForSecurityApplicationGroup(*group);
  if (!container) return std::nullopt;
  return (*container / socketFileName).string();
}

// For a group "a.b" and started, the result is "a.b.broadcast.started".
std::string notificationName(std::string_view group, Event event) {
  std::string name(group);
  name += '.';
  name += textValue(event);
  return name;
}

// Without a group nothing is posted, so the app sees no notification.
void post(Event event) {
  const auto& group = appGroup();
  if (!group) return;
  foundation::DarwinNotificationCenter::shared().postNotification(notificationName(*group, event));
}

}  // namespace kestrel::BroadcastChannel
