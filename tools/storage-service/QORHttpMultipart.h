// A multipart/form-data body (RFC 7578) read as it arrives, piece by piece:
// the head of each part and then its bytes go to the receivers, so a part
// is never held whole in memory.
//
// The body must begin with the first delimiter line; the head of a part may
// take up to 8 KiB; bytes after the closing delimiter are ignored.
//
// Thread safety: one thread at a time.
#pragma once

#include <functional>
#include <string>

// The head of one part of a multipart/form-data body. "filename" is the text
// between the quotes of the part's Content-Disposition exactly as sent.
struct QORMultipartPart {
  std::string name;
  std::string filename;
  std::string contentType;
};

class QORMultipartParser {
 public:
  // Each returns false to stop the reading.
  using PartReceiver = std::function<bool(const QORMultipartPart& part)>;
  using DataReceiver = std::function<bool(const char* data, size_t size)>;

  QORMultipartParser(std::string boundary, PartReceiver part, DataReceiver data);

  // Reads the next bytes of the body. False when the body is malformed or a
  // receiver returned false; the parser is then spent.
  bool Feed(const char* data, size_t size);
  // Whether the closing delimiter has been read.
  bool Done() const { return _state == State::kDone; }

 private:
  enum class State { kFirstDelimiter, kHead, kData, kAfterDelimiter, kDone, kFailed };

  bool Step(size_t& used);
  bool ReadHead(size_t& used);
  bool ReadData(size_t& used);
  bool Fail();

  std::string _delimiter;  // "\r\n--" + boundary
  PartReceiver _part;
  DataReceiver _data;
  State _state = State::kFirstDelimiter;
  std::string _pending;  // bytes not yet dealt with
};

// The boundary parameter of a multipart Content-Type value, unquoted; "" when
// there is none or it is not 1 to 70 characters long.
std::string QORMultipartBoundary(const std::string& contentType);

// Reads the head of one part ("Name: value" lines separated by CR LF, without
// the final empty line). False when the Content-Disposition is malformed.
bool QORParsePartHead(const std::string& head, QORMultipartPart& part);
