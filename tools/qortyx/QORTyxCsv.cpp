#include "QORTyxCsv.h"

#include <cstring>
#include <sstream>

namespace {

// Bytes of a stream, read a block at a time, with a look ahead of a few.
class Reader {
 public:
  explicit Reader(std::istream& in) : _in(in) {}
  // The byte "ahead" places on, or -1 past the end.
  int Peek(size_t ahead = 0) {
    if (_at + ahead >= _end && !Fill(ahead + 1)) return -1;
    return static_cast<unsigned char>(_buffer[_at + ahead]);
  }
  void Skip(size_t count = 1) { _at += count; }
  bool AtEnd() { return Peek() < 0; }
  bool AtRecordEnd() { return Peek() == '\n' || (Peek() == '\r' && Peek(1) == '\n'); }

 private:
  bool Fill(size_t wanted) {
    memmove(_buffer, _buffer + _at, _end - _at);
    _end -= _at;
    _at = 0;
    while (_end < wanted && _in) {
      _in.read(_buffer + _end, static_cast<std::streamsize>(sizeof _buffer - _end));
      _end += static_cast<size_t>(_in.gcount());
    }
    return _end >= wanted;
  }

  std::istream& _in;
  char _buffer[64 * 1024];
  size_t _at = 0, _end = 0;
};

}  // namespace

bool QORTyxParseCsv(std::istream& in, size_t keep, std::vector<QORTyxCsvRecord>& records,
                    std::string& error, int& errorLine) {
  Reader text(in);
  if (text.Peek() == 0xEF && text.Peek(1) == 0xBB && text.Peek(2) == 0xBF) text.Skip(3);
  int line = 1;
  auto fail = [&](const std::string& why, int where) {
    error = why;
    errorLine = where;
    return false;
  };
  while (!text.AtEnd()) {
    QORTyxCsvRecord record;
    record.line = line;
    for (;;) {  // one field
      std::string field;
      uint64_t size = 0;
      auto add = [&](char c) {
        if (keep == 0 || field.size() < keep) field.push_back(c);
        ++size;
      };
      if (text.Peek() == '"') {
        int opened = line;
        text.Skip();
        for (;;) {
          int c = text.Peek();
          if (c < 0) return fail("a quoted field that never ends", opened);
          text.Skip();
          if (c == '"') {
            if (text.Peek() != '"') break;
            text.Skip();
          }
          if (c == '\n') ++line;
          add(static_cast<char>(c));
        }
        if (!text.AtEnd() && text.Peek() != ',' && !text.AtRecordEnd())
          return fail("text after the closing quote of a field", line);
      } else {
        while (!text.AtEnd() && text.Peek() != ',' && !text.AtRecordEnd()) {
          if (text.Peek() == '"')
            return fail("a quote inside an unquoted field (quote the field and double the quote)",
                        line);
          add(static_cast<char>(text.Peek()));
          text.Skip();
        }
      }
      record.fields.push_back(std::move(field));
      record.sizes.push_back(size);
      if (text.Peek() != ',') break;
      text.Skip();
    }
    if (!text.AtEnd()) {  // the record's line break
      text.Skip(text.Peek() == '\r' ? 2 : 1);
      ++line;
    }
    bool empty = record.fields.size() == 1 && record.sizes[0] == 0;
    if (!empty) records.push_back(std::move(record));
  }
  return true;
}

bool QORTyxParseCsv(const std::string& text, std::vector<QORTyxCsvRecord>& records,
                    std::string& error, int& errorLine) {
  std::istringstream in(text);
  return QORTyxParseCsv(in, 0, records, error, errorLine);
}
