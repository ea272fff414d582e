/*
 * Writes the bytes through OutputFile with a BufferedWriter on its descriptor, and commits only
 * after every byte is written and flushed.
 */
#include "platform/rtc/WholeFile.h"

#include <cstring>

#include "platform/rtc/BufferedWriter.h"
#include "platform/rtc/OutputFile.h"

namespace kestrel::rtc {

bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error) {
  auto output = OutputFile::create(path, error);
  if (!output) return false;
  BufferedWriter content(output->descriptor());
  if (content.write(bytes.data(), bytes.size()) != bytes.size() || !content.flush()) {
    // OutputFile::failure turns the writer's error text into the whole message.
    error = output->failure(std::strerror(content.failure()));
    return false;
  }
  return output->commit(error);
}

}  // namespace kestrel::rtc
