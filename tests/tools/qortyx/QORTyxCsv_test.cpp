// The CSV reader of the list import, as RFC 4180 writes CSV.
#include "QORTyxCsv.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks QORTyxParseCsv in both its forms: one takes a whole text, the other a stream and the
// number of bytes to keep of a field. A good parse fills records with fields, their full sizes and
// the line they start on; a bad one returns false and gives an error and its line. Lines are
// counted from 1 as they stand in the text, so empty lines and breaks inside quotes count too.
typedef std::vector<std::vector<std::string>> Fields;

TEST(QORTyxCsv, ReadsRecordsAsRfc4180WritesThem) {
  const struct {
    const char* label;
    std::string text;
    Fields fields;
    std::vector<int> lines;
  } kCases[] = {
      {"plain fields, LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"CR LF, and no line break at the end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"empty fields", ",,\n", {{"", "", ""}}, {1}},
      {"a quoted comma", "\"M8, steel\",x\n", {{"M8, steel", "x"}}, {1}},
      {"doubled quotes", "\"a \"\"fine\"\" bolt\"\n", {{"a \"fine\" bolt"}}, {1}},
      {"a line break inside quotes counts its line", "\"two\nlines\",x\nnext,y\n",
       {{"two\nlines", "x"}, {"next", "y"}}, {1, 3}},
      {"CR LF inside quotes is kept", "\"a\r\nb\"\n", {{"a\r\nb"}}, {1}},
      {"blanks are part of a field", " a , b \n", {{" a ", " b "}}, {1}},
      {"empty lines are passed over", "a\n\n\r\nb\n", {{"a"}, {"b"}}, {1, 4}},
      {"a byte order mark is dropped", "\xEF\xBB\xBFid,t\n", {{"id", "t"}}, {1}},
      {"UTF-8 stays", "Schei\xC3\x9F" "e\n", {{"Schei\xC3\x9F" "e"}}, {1}},
      {"nothing at all", "", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<QORTyxCsvRecord> records;
    std::string error;
    int line = 0;
    ASSERT_TRUE(QORTyxParseCsv(c.text, records, error, line)) << error;
    Fields fields;
    std::vector<int> lines;
    for (const QORTyxCsvRecord& r : records) {
      fields.push_back(r.fields);
      lines.push_back(r.line);
    }
    EXPECT_EQ(c.fields, fields);
    EXPECT_EQ(c.lines, lines);
  }
}

// A field longer than the reader keeps is cut, its length told; the reader
// goes on past it as it does past any other, whatever the block reads.
TEST(QORTyxCsv, KeepsTheHeadOfALongFieldAndItsLength) {
  // The third field is 70000 letters and a doubled quote, followed by the closing quote. The text
  // ends without a line break, so the last record has to be finished by the end of input.
  std::string text = "\xEF\xBB\xBF" "a," + std::string(200000, 'x') + ",\"" +
                     std::string(70000, 'q') + "\"\"\"\r\nnext,y";
  std::istringstream in(text);
  std::vector<QORTyxCsvRecord> records;
  std::string error;
  int line = 0;
  ASSERT_TRUE(QORTyxParseCsv(in, 10, records, error, line)) << error;
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ((std::vector<std::string>{"a", std::string(10, 'x'), std::string(10, 'q')}),
            records[0].fields);
  // Sizes count a field's bytes after unquoting, before the cut: the doubled quote counts once,
  // giving 70001. A size above the length of the kept text tells that the field was cut.
  EXPECT_EQ((std::vector<uint64_t>{1, 200000, 70001}), records[0].sizes);
  EXPECT_EQ((std::vector<std::string>{"next", "y"}), records[1].fields);
  EXPECT_EQ(2, records[1].line);
}

TEST(QORTyxCsv, TellsWhereTextIsNotWellFormed) {
  const struct {
    const char* label;
    std::string text;
    int line;
    const char* error;
  } kCases[] = {
      {"a quote inside an unquoted field", "id,t\nORV-1,M8 \"x\"\n", 2,
       "a quote inside an unquoted field (quote the field and double the quote)"},
      {"text after a closing quote", "a\n\"b\"c,d\n", 2, "text after the closing quote of a field"},
      {"a quoted field that never ends, told where it began", "a\nb,\"open\nmore\nlines\n", 2,
       "a quoted field that never ends"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<QORTyxCsvRecord> records;
    std::string error;
    int line = 0;
    EXPECT_FALSE(QORTyxParseCsv(c.text, records, error, line));
    EXPECT_EQ(c.line, line);
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
