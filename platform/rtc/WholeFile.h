// A small finished file (a report, a picture, a summary) written to its path whole: through
// OutputFile, so the path gets all of the bytes or keeps what it had (nothing half-written, no
// temporary file left behind), with every write and the file's close checked.
// Threads: any thread; each call is on its own.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::rtc {

// False with a whole message on failure, e.g. `cannot write "out/a.plist": No space left on
// device`.
bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error);

}  // namespace kestrel::rtc
