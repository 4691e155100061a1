// Comma-separated text as RFC 4180 writes it: records end in CR LF (a bare
// LF is taken too), fields are separated by commas, and a field in double
// quotes may hold commas, quotes (doubled) and line breaks.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

struct QORTyxCsvRecord {
  int line = 0;  // the line of the text where the record begins, from 1
  std::vector<std::string> fields;
  // The length in bytes of each field as written in the text: more than its
  // text holds when the field was longer than the parse keeps.
  std::vector<uint64_t> sizes;
};

// Reads the records of "in" in one pass, in time linear in its length;
// empty lines are passed over and a UTF-8 byte order mark at the start is
// dropped. A field keeps at most "keep" bytes (0: all of them), so that a
// field of any length costs no more memory than that. Returns true, or false
// with "error" and "errorLine" set for text that is not well-formed: a quote
// inside an unquoted field, text after a closing quote, a quoted field that
// never ends.
bool QORTyxParseCsv(std::istream& in, size_t keep, std::vector<QORTyxCsvRecord>& records,
                    std::string& error, int& errorLine);

// The same over a text, keeping every byte.
bool QORTyxParseCsv(const std::string& text, std::vector<QORTyxCsvRecord>& records,
                    std::string& error, int& errorLine);
