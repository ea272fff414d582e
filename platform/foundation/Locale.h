// The user's preferred languages (NSLocale.preferredLanguages), most preferred first.
//
// Read from the environment at each call, from any thread: KESTREL_LANGUAGES (comma-separated
// tags, possibly empty) when it is set; otherwise the first of LANGUAGE (a colon list), LC_ALL,
// LC_MESSAGES and LANG that is set and not empty, each POSIX locale name turned into a tag
// ("es_MX.UTF-8" gives "es-MX"); "C" and "POSIX" give no tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrel::foundation {

std::vector<std::string> preferredLanguages();

// A POSIX locale name as a language tag; "" for C, POSIX and empty names.
std::string languageTagFromLocaleName(std::string_view locale);

}  // namespace kestrel::foundation
