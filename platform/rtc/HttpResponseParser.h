// A thin handle over libhttp-parser, set up for a stream of HTTP responses. Feed it bytes as they
// arrive; it calls its handler for each piece of each message, in order. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrel::rtc {

class HttpResponseHandler {
 public:
  // Each call answers false to stop the parser with an error.
  virtual bool messageBegin() = 0;
  virtual bool headerField(std::string_view piece) = 0;  // a field name may come in pieces
  virtual bool headerValue(std::string_view piece) = 0;  // and so may its value
  // The header part is complete; bodyLength is the length the parser will read as the body, or
  // none when the message's length is not given by a Content-Length.
  virtual bool headersComplete(std::int64_t bodyLength, bool hasContentLength) = 0;
  virtual bool body(std::string_view piece) = 0;
  virtual bool messageComplete() = 0;

 protected:
  ~HttpResponseHandler() = default;
};

class HttpResponseParser {
 public:
  explicit HttpResponseParser(HttpResponseHandler& handler);
  ~HttpResponseParser();
  HttpResponseParser(const HttpResponseParser&) = delete;
  HttpResponseParser& operator=(const HttpResponseParser&) = delete;

  // Parses the bytes; false once the stream is malformed or a handler call refused (the parser
  // then stays failed).
  bool feed(const std::uint8_t* data, std::size_t length);
  bool failed() const { return failed_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool failed_ = false;
};

}  // namespace kestrel::rtc
