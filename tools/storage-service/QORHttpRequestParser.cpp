/*
 * Turns the callbacks of Beast's parser into a filled QORHttpRequest and into body bytes copied
 * straight to memory that the caller lends through SetOutput; an error set in a callback ends the
 * parse there.
 */
#include "QORHttpRequestParser.h"

#include <algorithm>
#include <cstring>

namespace QORHttpDetail {

void RequestParser::SetOutput(char* out, size_t room) {
  _out = out;
  _room = room;
  _got = 0;
}

void RequestParser::on_request_impl(http::verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code& ec) {
  _request.method.assign(method.data(), method.size());
  _request.target.assign(target.data(), target.size());
  _version = version;
  ec = {};
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_method;
}

void RequestParser::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  // Too many lines count as a head too large.
  if (_request.headers.size() >= _maxLines) {
    ec = http::error::header_limit;
    return;
  }
  // Copied, since the views last only for the callback; a repeated name adds another entry.
  _request.headers.emplace(std::string(name.data(), name.size()),
                           std::string(value.data(), value.size()));
  ec = {};
}

size_t RequestParser::Take(beast::string_view body, beast::error_code& ec) {
  // With room for 10 and 16 bytes offered, 10 are copied and returned with need_buffer; the other
  // 6 stay with the caller.
  size_t n = std::min(body.size(), _room);
  if (n > 0) memcpy(_out + _got, body.data(), n);
  _got += n;
  _room -= n;
  ec = n < body.size() ? beast::error_code(http::error::need_buffer) : beast::error_code();
  return n;
}

}  // namespace QORHttpDetail
