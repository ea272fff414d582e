/*
 * Turns the parser's callbacks into FrameMessageFields. Name and value pieces accumulate in
 * fieldName_ and fieldValue_. They are committed when the next name starts or the header part
 * ends. headersComplete checks the length and reserves the body, body() appends pieces, and
 * messageComplete() resets all per-message state before handing the fields to onMessage_.
 * headerBytes_ is checked against maxHeaderBytes. Any callback answering false makes the parser
 * fail for good.
 */
#include "platform/rtc/FrameMessageReader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace kestrel::rtc {

namespace {

// ASCII case-insensitive comparison. The unsigned char cast keeps std::tolower defined for bytes
// above 127.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are trimmed.
std::string_view trimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Plain decimal digits (an optional sign where allowed), nothing else.
template <typename Int>
std::optional<Int> decimal(std::string_view text, bool allowSign) {
  // A value that is not decimal or does not fit yields none. For example, " 640 " gives 640, while
  // "640px" or "-1" (without sign allowed) give none.
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  if (!allowSign && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  // std::from_chars takes no leading '+', so it is dropped here; a '-' is left for from_chars.
  if (text.front() == '+') text.remove_prefix(1);
  Int value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

FrameMessageReader::FrameMessageReader(std::function<void(FrameMessageFields&&)> onMessage)
    : onMessage_(std::move(onMessage)), parser_(*this) {}

bool FrameMessageReader::feed(const std::uint8_t* data, std::size_t length) {
  return parser_.feed(data, length);
}

bool FrameMessageReader::messageBegin() {
  inMessage_ = true;
  return true;
}

bool FrameMessageReader::count(std::size_t bytes) {
  headerBytes_ += bytes;
  // Fails once the running total exceeds 16384, counting this message's header part only.
  return headerBytes_ <= maxHeaderBytes;
}

void FrameMessageReader::commitField() {
  // Without a value piece yet, a name piece is a continuation of the same name, so nothing is
  // committed.
  if (!inValue_) return;
  inValue_ = false;
  Field field = Field::other;
  if (equalsIgnoringCase(fieldName_, "Content-Length")) field = Field::contentLength;
  if (equalsIgnoringCase(fieldName_, "Buffer-Width")) field = Field::width;
  if (equalsIgnoringCase(fieldName_, "Buffer-Height")) field = Field::height;
  if (equalsIgnoringCase(fieldName_, "Buffer-Orientation")) field = Field::orientation;
  switch (field) {
    case Field::contentLength:
      // Marked even when the value is not decimal; contentLength_ then stays none and
      // headersComplete refuses the stream. A repeated field overwrites the earlier one.
      sawContentLength_ = true;
      contentLength_ = decimal<std::int64_t>(fieldValue_, false);
      break;
    case Field::width:
      current_.width = decimal<std::int64_t>(fieldValue_, false);
      break;
    case Field::height:
      current_.height = decimal<std::int64_t>(fieldValue_, false);
      break;
    case Field::orientation:
      current_.orientation = decimal<std::int32_t>(fieldValue_, true);
      break;
    case Field::other:
      break;
  }
  fieldName_.clear();
  fieldValue_.clear();
}

bool FrameMessageReader::headerField(std::string_view piece) {
  // A new line: its colon, space and CR LF count towards the header part too.
  if (!count(piece.size() + (inValue_ || fieldName_.empty() ? 4 : 0))) return false;
  commitField();
  fieldName_.append(piece);
  return true;
}

bool FrameMessageReader::headerValue(std::string_view piece) {
  if (!count(piece.size())) return false;
  inValue_ = true;
  fieldValue_.append(piece);
  return true;
}

bool FrameMessageReader::headersComplete(std::int64_t bodyLength, bool hasContentLength) {
  commitField();
  // The length must come from our own field, agree with the parser's, and stay bounded.
  if (!hasContentLength || !sawContentLength_ || !contentLength_ || *contentLength_ != bodyLength)
    return false;
  // A body of zero bytes is allowed.
  if (bodyLength < 0 || bodyLength > maxBodyBytes) return false;
  bodyLength_ = bodyLength;
  // Safe to reserve because the length is already bounded by maxBodyBytes.
  current_.body.reserve(static_cast<std::size_t>(bodyLength));
  return true;
}

bool FrameMessageReader::body(std::string_view piece) {
  // Refuses any byte beyond the declared length.
  if (static_cast<std::int64_t>(current_.body.size() + piece.size()) > bodyLength_) return false;
  current_.body.insert(current_.body.end(), piece.begin(), piece.end());
  return true;
}

bool FrameMessageReader::messageComplete() {
  // Every per-message member is reset before the callback, so a following message in the same read
  // starts clean.
  FrameMessageFields message = std::move(current_);
  current_ = {};
  fieldName_.clear();
  fieldValue_.clear();
  inValue_ = false;
  sawContentLength_ = false;
  contentLength_.reset();
  headerBytes_ = 0;
  bodyLength_ = 0;
  inMessage_ = false;
  if (onMessage_) onMessage_(std::move(message));
  return true;
}

// Any other value, negative ones included, gives 0.
int rotationForOrientation(std::int32_t orientation) {
  switch (orientation) {
    case 3:
      return 180;
    case 6:
      return 270;
    case 8:
      return 90;
    default:
      return 0;
  }
}

}  // namespace kestrel::rtc
