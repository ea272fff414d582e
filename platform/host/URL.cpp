/*
 * Builds file URLs by percent-encoding a normalized absolute path, and reads URLs back. The scheme
 * must follow RFC 3986's character rules and is lower-cased. A file URL's path is taken after an
 * empty or localhost authority and percent-decoded, and malformed escapes and NUL bytes are
 * rejected.
 */
#include "platform/host/URL.h"

#include <cctype>

namespace kestrel::host {

namespace {

bool unreserved(unsigned char c) {
  // The slash is kept so path separators stay literal; every other byte outside letters, digits
  // and -._~ is escaped.
  return std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

URL URL::fileURL(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // When absolute() fails the path is used as given, then normalized: /a/./b/../c becomes /a/c.
  const std::string raw = (ec ? path : absolute).lexically_normal().string();
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : raw) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low, in upper case: a space (0x20) becomes %20.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return URL(std::move(out));
}

std::string URL::scheme() const {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  auto colon = string_.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string s;
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(string_[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    s += static_cast<char>(std::tolower(c));
  }
  return s;
}

std::optional<std::filesystem::path> URL::path() const {
  if (!isFileURL()) return std::nullopt;
  // isFileURL means the text before the first colon is "file" in some letter case, so the first
  // five characters are exactly "file:".
  std::string_view rest = std::string_view(string_).substr(5);  // after "file:"
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '?' || rest[i] == '#') break;
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    // A % needs two characters after it: "%4" at the end fails.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A %00 escape would put a NUL into the path, so the URL gives none.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

}  // namespace kestrel::host
