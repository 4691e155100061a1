// The requests and answers of the HTTP server as its handlers see them, and
// the helpers for their header names and paths.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "QORHttpServer.h"

namespace {

// Folds ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QORPercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text: "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" and
    // "%zz" stay as sent. A decoded "%" is not read again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool QORHttpStartsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

bool QORHttpEqualsNoCase(const std::string& text, const char* word) {
  return text.size() == strlen(word) && QORHttpStartsWithNoCase(text, word);
}

// The first byte that differs once lowered decides, then the length: "Host" and "HOST" are
// equivalent, and "Accept" comes before "Accept-Encoding".
bool QORHttpCaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool QORHttpRequest::HasHeader(const std::string& name) const { return headers.count(name) > 0; }

std::string QORHttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

uint64_t QORHttpRequest::ContentLength() const {
  std::string text = Header("Content-Length");
  // At most 19 digits keep the value below 2^64, so the sum below cannot overflow. Longer text, a
  // missing header or any character but a digit gives 0, which callers cannot tell from a real
  // length of zero.
  if (text.empty() || text.size() > 19) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

bool QORHttpRequest::IsMultipart() const {
  return QORHttpStartsWithNoCase(Header("Content-Type"), "multipart/form-data");
}

void QORHttpResponse::SetHeader(const std::string& name, const std::string& value) {
  // Erased first because emplace alone would not replace an entry already there.
  headers.erase(name);
  headers.emplace(name, value);
}

void QORHttpResponse::SetContent(std::string content, const std::string& type) {
  body = std::move(content);
  // BodySize goes by the file whenever there is one, so a file left here would hide the new text.
  file.reset();
  SetHeader("Content-Type", type);
}

QORHttpFileBody::~QORHttpFileBody() {
  if (_fd >= 0) close(_fd);
}

void QORHttpResponse::SetFile(std::shared_ptr<QORHttpFileBody> content, const std::string& type) {
  body.clear();
  file = std::move(content);
  SetHeader("Content-Type", type);
}

uint64_t QORHttpResponse::BodySize() const { return file ? file->Size() : body.size(); }
