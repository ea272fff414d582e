/*
 * Wraps libhttp-parser in response mode. Each callback is a captureless lambda that reaches the
 * handler through the parser's data pointer. Each handler's bool is mapped to 0 or -1, so a false
 * stops http_parser_execute with an error. feed() marks the parser failed for good when the
 * library reports an error or consumes fewer bytes than it was given.
 */
#include "platform/rtc/HttpResponseParser.h"

#include <http_parser.h>

#include <climits>

namespace kestrel::rtc {

struct HttpResponseParser::Impl {
  http_parser parser;
  http_parser_settings settings;
  HttpResponseHandler* handler;

  static HttpResponseHandler& of(http_parser* parser) {
    return *static_cast<Impl*>(parser->data)->handler;
  }
  static int result(bool ok) { return ok ? 0 : -1; }
};

HttpResponseParser::HttpResponseParser(HttpResponseHandler& handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = &handler;
  http_parser_init(&impl_->parser, HTTP_RESPONSE);
  // Impl lives on the heap, so the address the callbacks read stays fixed for the parser's life.
  impl_->parser.data = impl_.get();
  http_parser_settings_init(&impl_->settings);
  impl_->settings.on_message_begin = [](http_parser* p) {
    return Impl::result(Impl::of(p).messageBegin());
  };
  impl_->settings.on_header_field = [](http_parser* p, const char* at, size_t length) {
    return Impl::result(Impl::of(p).headerField({at, length}));
  };
  impl_->settings.on_header_value = [](http_parser* p, const char* at, size_t length) {
    return Impl::result(Impl::of(p).headerValue({at, length}));
  };
  impl_->settings.on_headers_complete = [](http_parser* p) {
    // ULLONG_MAX is the library's mark for no Content-Length. A chunked message also counts as
    // having none and is reported with -1.
    const bool hasContentLength = p->content_length != ULLONG_MAX && (p->flags & F_CHUNKED) == 0;
    const auto length = hasContentLength ? static_cast<std::int64_t>(p->content_length) : -1;
    return Impl::result(Impl::of(p).headersComplete(length, hasContentLength));
  };
  impl_->settings.on_body = [](http_parser* p, const char* at, size_t length) {
    return Impl::result(Impl::of(p).body({at, length}));
  };
  impl_->settings.on_message_complete = [](http_parser* p) {
    return Impl::result(Impl::of(p).messageComplete());
  };
}

HttpResponseParser::~HttpResponseParser() = default;

bool HttpResponseParser::feed(const std::uint8_t* data, std::size_t length) {
  if (failed_) return false;
  // A zero-length call would tell http_parser the stream has ended, so empty reads are skipped.
  if (length == 0) return true;
  const std::size_t parsed = http_parser_execute(&impl_->parser, &impl_->settings,
                                                 reinterpret_cast<const char*>(data), length);
  if (HTTP_PARSER_ERRNO(&impl_->parser) != HPE_OK || parsed != length) failed_ = true;
  return !failed_;
}

}  // namespace kestrel::rtc
