// The reading of a request's bytes: its head into a QORHttpRequest, its body
// into the piece that the reader of the body offers, as it arrives.
#pragma once

#include <cstddef>

#include "QORHttpAsio.h"
#include "QORHttpServer.h"

namespace QORHttpDetail {

// Refuses answers (a request is expected) and heads of more than "maxLines"
// header lines (as a head too large). A body's bytes beyond the room of the
// piece stop the parse with http::error::need_buffer.
// Thread safety: one thread at a time.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(QORHttpRequest& request, size_t maxLines)
      : _request(request), _maxLines(maxLines) {}

  // The HTTP version of the request line: 10 or 11.
  int Version() const { return _version; }
  // Where the next bytes of the body go.
  void SetOutput(char* out, size_t room);
  // The bytes of the body put into the piece since SetOutput.
  size_t Got() const { return _got; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override;
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  size_t Take(beast::string_view body, beast::error_code& ec);

  QORHttpRequest& _request;
  size_t _maxLines;
  int _version = 11;
  char* _out = nullptr;
  size_t _room = 0;
  size_t _got = 0;
};

}  // namespace QORHttpDetail
