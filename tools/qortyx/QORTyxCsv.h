// Comma-separated text as RFC 4180 writes it: records end in CR LF (a bare
// LF is taken too), fields are separated by commas, and a field in double
// quotes may hold commas, quotes (doubled) and line breaks.
#pragma once

#include <string>
#include <vector>

struct QORTyxCsvRecord {
  int line = 0;  // the line of the text where the record begins, from 1
  std::vector<std::string> fields;
};

// Splits "text" into its records; empty lines are passed over and a UTF-8
// byte order mark at the start is dropped. Returns true, or false with
// "error" and "errorLine" set for text that is not well-formed: a quote
// inside an unquoted field, text after a closing quote, a quoted field that
// never ends.
bool QORTyxParseCsv(const std::string& text, std::vector<QORTyxCsvRecord>& records,
                    std::string& error, int& errorLine);
