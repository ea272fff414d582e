/*
 * Turns environment variables into language tags. preferredLanguages chooses the source; split
 * cuts its value at the separator, trims spaces and tabs, converts POSIX names when asked, and
 * drops items that end up empty.
 */
#include "platform/foundation/Locale.h"

#include <cstdlib>

namespace kestrel::foundation {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// With ':' and "fr_FR.UTF-8: C :de", the items give "fr-FR", then "" for the trimmed "C"
// (dropped), then "de".
std::vector<std::string> split(std::string_view list, char separator, bool localeNames) {
  std::vector<std::string> tags;
  while (true) {
    auto cut = list.find(separator);
    std::string_view item = trim(list.substr(0, cut));
    std::string tag = localeNames ? languageTagFromLocaleName(item) : std::string(item);
    if (!tag.empty()) tags.push_back(std::move(tag));
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return tags;
}

}  // namespace

std::string languageTagFromLocaleName(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::vector<std::string> preferredLanguages() {
  // Once set, this variable wins even when empty: split then returns no tags and the locale
  // variables are never read.
  if (const char* list = std::getenv("KESTREL_LANGUAGES")) return split(list, ',', false);
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    return split(value, ':', true);
  }
  return {};
}

}  // namespace kestrel::foundation
