// A URL as the host passes it around: an absolute URL string, with helpers for file URLs (the
// bundle locations). A plain value type; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::host {

class URL {
 public:
  // An absolute URL string as given ("kestrel://room/1", "file:///x/main.jsbundle").
  explicit URL(std::string absolute) : string_(std::move(absolute)) {}
  // The file URL of a path (made absolute; reserved bytes percent-encoded).
  static URL fileURL(const std::filesystem::path& path);

  const std::string& absoluteString() const { return string_; }
  // The scheme in lower case ("file", "https"), or "" when the string has none.
  std::string scheme() const;
  bool isFileURL() const { return scheme() == "file"; }
  // A file URL's path (percent-decoded); none for other URLs or a malformed escape.
  std::optional<std::filesystem::path> path() const;

  bool operator==(const URL&) const = default;

 private:
  std::string string_;
};

}  // namespace kestrel::host
