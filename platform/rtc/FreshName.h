// Temporary files under fresh names: short random names with a prefix, each held for removal on a
// stop signal (foundation::RemovedOnStop) from before the file is made, so that a stop at any
// moment after it is made leaves nothing under that name. Fresh, the name can have named nothing
// else.
// Threads: any; each call uses only what it is given.
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include "platform/foundation/RemovedOnStop.h"

namespace kestrel::rtc {

// `prefix` and eight random letters and digits: short, so that it fits in any folder that holds
// the file it stands for.
std::string freshName(const std::string& prefix);

// Runs `make(name)` with fresh names in `folder` (a descriptor, which must stay open while `held`
// holds) until one is not taken (EEXIST). Each name is held in `held` from before `make` runs;
// on success it stays held, for the caller to drop once the file is removed or put in place.
// False with errno set, `name` empty and nothing held, when `make` fails otherwise.
template <class Make>
bool underFreshName(int folder, const std::string& prefix, std::string& name,
                    std::optional<foundation::RemovedOnStop>& held, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = freshName(prefix);
    held.emplace(folder, name);
    if (make(name.c_str())) return true;
    const int err = errno;
    held.reset();
    errno = err;
    if (err != EEXIST) break;
  }
  name.clear();
  return false;
}

}  // namespace kestrel::rtc
