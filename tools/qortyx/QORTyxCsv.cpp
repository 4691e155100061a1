#include "QORTyxCsv.h"

bool QORTyxParseCsv(const std::string& text, std::vector<QORTyxCsvRecord>& records,
                    std::string& error, int& errorLine) {
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 1;
  auto fail = [&](const std::string& why, int where) {
    error = why;
    errorLine = where;
    return false;
  };
  while (i < text.size()) {
    QORTyxCsvRecord record;
    record.line = line;
    for (;;) {  // one field
      std::string field;
      if (i < text.size() && text[i] == '"') {
        int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) return fail("a quoted field that never ends", opened);
          char c = text[i++];
          if (c == '"') {
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          field += c;
        }
        bool ends = i >= text.size() || text[i] == ',' || text[i] == '\n' ||
                    text.compare(i, 2, "\r\n") == 0;
        if (!ends) return fail("text after the closing quote of a field", line);
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
               text.compare(i, 2, "\r\n") != 0) {
          if (text[i] == '"')
            return fail("a quote inside an unquoted field (quote the field and double the quote)",
                        line);
          field += text[i++];
        }
      }
      record.fields.push_back(field);
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size()) {  // the record's line break
      i += text[i] == '\r' ? 2 : 1;
      ++line;
    }
    bool empty = record.fields.size() == 1 && record.fields[0].empty();
    if (!empty) records.push_back(record);
  }
  return true;
}
