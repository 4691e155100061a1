#include "QORHttpMultipart.h"

#include <algorithm>

#include "QORHttpServer.h"

namespace {

const size_t kMaxPartHead = 8 * 1024;

std::string Trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// Reads `form-data; name="..."; filename="..."`. Quoted values run to the
// next quote: a conforming client percent-encodes a quote in a name.
bool ParseDisposition(const std::string& value, QORMultipartPart& part) {
  size_t semicolon = value.find(';');
  if (!QORHttpEqualsNoCase(Trim(value.substr(0, semicolon)), "form-data")) return false;
  size_t at = semicolon;
  while (at != std::string::npos && at < value.size()) {
    ++at;  // past the ';'
    size_t equals = value.find('=', at);
    if (equals == std::string::npos) return Trim(value.substr(at)).empty();
    std::string key = Trim(value.substr(at, equals - at));
    size_t start = value.find_first_not_of(" \t", equals + 1);
    std::string text;
    if (start != std::string::npos && value[start] == '"') {
      size_t close = value.find('"', start + 1);
      if (close == std::string::npos) return false;
      text = value.substr(start + 1, close - start - 1);
      at = value.find(';', close + 1);
      if (!Trim(value.substr(close + 1,
                             at == std::string::npos ? std::string::npos : at - close - 1))
               .empty())
        return false;
    } else {
      at = value.find(';', equals + 1);
      text = Trim(
          value.substr(equals + 1, at == std::string::npos ? std::string::npos : at - equals - 1));
    }
    if (QORHttpEqualsNoCase(key, "name")) part.name = text;
    if (QORHttpEqualsNoCase(key, "filename")) part.filename = text;
  }
  return true;
}

}  // namespace

bool QORParsePartHead(const std::string& head, QORMultipartPart& part) {
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    start = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    std::string value = Trim(line.substr(colon + 1));
    if (QORHttpEqualsNoCase(name, "Content-Disposition")) {
      if (!ParseDisposition(value, part)) return false;
    } else if (QORHttpEqualsNoCase(name, "Content-Type")) {
      part.contentType = value;
    }
  }
  return true;
}

std::string QORMultipartBoundary(const std::string& contentType) {
  size_t at = 0;
  for (;;) {
    at = contentType.find(';', at);
    if (at == std::string::npos) return std::string();
    ++at;
    size_t equals = contentType.find('=', at);
    if (equals == std::string::npos) return std::string();
    if (!QORHttpEqualsNoCase(Trim(contentType.substr(at, equals - at)), "boundary")) continue;
    size_t end = contentType.find(';', equals + 1);
    std::string value = Trim(contentType.substr(
        equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value.empty() || value.size() > 70 ? std::string() : value;
  }
}

QORMultipartParser::QORMultipartParser(std::string boundary, PartReceiver part, DataReceiver data)
    : _delimiter("\r\n--" + boundary), _part(std::move(part)), _data(std::move(data)) {}

bool QORMultipartParser::Fail() {
  _state = State::kFailed;
  _pending.clear();
  return false;
}

bool QORMultipartParser::Feed(const char* data, size_t size) {
  if (_state == State::kFailed) return false;
  if (_state == State::kDone) return true;
  _pending.append(data, size);
  size_t used = 0;
  bool ok = true;
  for (;;) {
    size_t before = used;
    State state = _state;
    if (!Step(used)) {
      ok = false;
      break;
    }
    if (used == before && state == _state) break;  // needs more bytes
    if (_state == State::kDone) break;
  }
  if (!ok) return Fail();
  _pending.erase(0, used);
  if (_state == State::kDone) _pending.clear();
  return true;
}

// One step of the state machine over _pending from "used"; leaves "used"
// unchanged when more bytes are needed.
bool QORMultipartParser::Step(size_t& used) {
  size_t left = _pending.size() - used;
  switch (_state) {
    case State::kFirstDelimiter: {
      // The first delimiter has no CR LF before it.
      std::string first = _delimiter.substr(2) + "\r\n";
      size_t n = std::min(left, first.size());
      if (_pending.compare(used, n, first, 0, n) != 0) return false;
      if (n < first.size()) return true;
      used += first.size();
      _state = State::kHead;
      return true;
    }
    case State::kHead:
      return ReadHead(used);
    case State::kData:
      return ReadData(used);
    case State::kAfterDelimiter: {
      if (left < 2) return true;
      if (_pending.compare(used, 2, "\r\n") == 0) {
        _state = State::kHead;
      } else if (_pending.compare(used, 2, "--") == 0) {
        _state = State::kDone;
      } else {
        return false;
      }
      used += 2;
      return true;
    }
    case State::kDone:
      return true;
    case State::kFailed:
      return false;
  }
  return false;
}

bool QORMultipartParser::ReadHead(size_t& used) {
  size_t end = _pending.find("\r\n\r\n", used);
  if (end == std::string::npos) return _pending.size() - used <= kMaxPartHead;
  if (end - used > kMaxPartHead) return false;
  QORMultipartPart part;
  if (!QORParsePartHead(_pending.substr(used, end - used), part)) return false;
  used = end + 4;
  _state = State::kData;
  return _part(part);
}

bool QORMultipartParser::ReadData(size_t& used) {
  size_t found = _pending.find(_delimiter, used);
  size_t end = found;
  if (found == std::string::npos) {
    // Keep back what could be the start of a delimiter.
    size_t keep = std::min(_pending.size() - used, _delimiter.size() - 1);
    end = _pending.size() - keep;
    while (end < _pending.size() &&
           _pending.compare(end, _pending.size() - end, _delimiter, 0, _pending.size() - end) != 0)
      ++end;
  }
  if (end > used && !_data(_pending.data() + used, end - used)) return false;
  used = end;
  if (found != std::string::npos) {
    used += _delimiter.size();
    _state = State::kAfterDelimiter;
  }
  return true;
}
