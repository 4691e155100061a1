#include "json/QORJSON.h"

#include <string>

#include "QORTestSupport.h"

using JSON::JIStream;
using JSON::JOStream;

namespace {

std::string Text(const JOStream& out) {
  QORUnicodeString text;
  EXPECT_HR(S_OK, out.Stringify(text));
  return text.ToUTF8();
}

std::string Read(const JIStream& in, const char* key) {
  QORUnicodeString value("sentinel");
  in.ReadString(key, value);
  return value.ToUTF8();
}

}  // namespace

TEST(JOStreamTest, MembersComeOutInTheOrderAdded) {
  JOStream file;
  file.Add("filename", "b.step");
  file.Add("streamCorelationId", "");
  file.Add("MD5", QORUnicodeString("abc"));
  JOStream second = file;  // a copy is independent of what is added later
  second.Add("format", "vkzprt");
  file.Add("format", "STEP");
  QORListVal<JOStream> list;
  list.Append(file);
  list.Append(second);

  JOStream attributes;
  attributes.Add("type", "Component");
  attributes.Add("AuthoringFile", file);
  attributes.Add("DerivedOutput", list);
  JOStream top;
  top.Add("zeta", "1");
  top.Add("alpha", attributes);
  top.Add("empty", QORListVal<JOStream>());

  EXPECT_EQ(
      "{\"zeta\":\"1\",\"alpha\":{\"type\":\"Component\",\"AuthoringFile\":{\"filename\":\"b.step\","
      "\"streamCorelationId\":\"\",\"MD5\":\"abc\",\"format\":\"STEP\"},\"DerivedOutput\":["
      "{\"filename\":\"b.step\",\"streamCorelationId\":\"\",\"MD5\":\"abc\",\"format\":\"STEP\"},"
      "{\"filename\":\"b.step\",\"streamCorelationId\":\"\",\"MD5\":\"abc\",\"format\":\"vkzprt\"}]},"
      "\"empty\":[]}",
      Text(top));
}

TEST(JOStreamTest, EscapesValuesAndRefusesANullKey) {
  JOStream out;
  EXPECT_HR(E_INVALIDARG, out.Add(nullptr, "x"));
  out.Add("quote", "a\"b\\c\n");
  out.Add("utf8", QORUnicodeString("Gr\xC3\xBC\xC3\x9F" "e"));
  out.Add("null", static_cast<const char*>(nullptr));
  out.Add("quote", "again");  // replaced in its first place
  EXPECT_EQ("{\"quote\":\"again\",\"utf8\":\"Gr\xC3\xBC\xC3\x9F" "e\",\"null\":\"\"}", Text(out));
  EXPECT_EQ("{}", Text(JOStream()));
}

TEST(JIStreamTest, ParseReportsBadTextAndNeverThrows) {
  struct Case {
    const char* label;
    const char* text;
    HRESULT hr;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepInString = "{\"a\":\"" + std::string(1000, '[') + "\"}";
  const Case kCases[] = {
      {"object", "{\"a\":1}", S_OK},
      {"array at the top", "[1,2]", S_OK},
      {"null text", nullptr, E_FAIL},
      {"empty text", "", E_FAIL},
      {"html error page", "<html>502</html>", E_FAIL},
      {"truncated", "{\"a\":\"b", E_FAIL},
      {"trailing garbage", "{} x", E_FAIL},
      {"brackets inside a string do not count as nesting", deepInString.c_str(), S_OK},
      {"nesting far too deep", deep.c_str(), E_FAIL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    JIStream in;
    in.Parse("{\"left\":\"over\"}", true);
    EXPECT_HR(c.hr, in.Parse(c.text, true));
    if (FAILED(c.hr)) {
      EXPECT_EQ("", Read(in, "left"));  // nothing of an earlier parse stays
    }
  }
}

TEST(JIStreamTest, ReadStringGivesTextOfAnyMemberAndEmptyForMissing) {
  JIStream in;
  ASSERT_HR(S_OK, in.Parse("{\"s\":\"Gr\xC3\xBC\xC3\x9F" "e \\\"q\\\"\",\"types\":[\"Component\"],"
                           "\"n\":2,\"b\":true,\"z\":null,\"o\":{\"k\":\"v\"},\"e\":\"\"}",
                           true));
  struct Case {
    const char* key;
    const char* expected;
    HRESULT hr;
  };
  const Case kCases[] = {
      {"s", "Gr\xC3\xBC\xC3\x9F" "e \"q\"", S_OK},
      {"types", "[\"Component\"]", S_OK},
      {"n", "2", S_OK},
      {"b", "true", S_OK},
      {"z", "", S_OK},
      {"o", "{\"k\":\"v\"}", S_OK},
      {"e", "", S_OK},
      {"missing", "", S_FALSE},
      {"S", "", S_FALSE},  // keys are case-sensitive
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    QORUnicodeString value("sentinel");
    EXPECT_HR(c.hr, in.ReadString(c.key, value));
    EXPECT_EQ(c.expected, value.ToUTF8());
  }
}

TEST(JIStreamTest, ReadsNestedObjectsAndLists) {
  JIStream in;
  ASSERT_HR(S_OK, in.Parse("{\"csrf\":{\"value\":\"tok\"},\"results\":[{\"id\":\"1\"},{\"id\":\"2\"},"
                           "\"bare\"],\"notlist\":{\"id\":\"x\"}}",
                           true));
  JIStream csrf;
  EXPECT_HR(S_OK, in.ReadObject("csrf", csrf));
  EXPECT_EQ("tok", Read(csrf, "value"));

  QORListVal<JIStream> results;
  EXPECT_HR(S_OK, in.ReadObjects("results", results));
  ASSERT_EQ(3, results.Size());
  EXPECT_EQ("1", Read(results[1], "id"));
  EXPECT_EQ("2", Read(results[2], "id"));
  EXPECT_EQ("", Read(results[3], "id"));  // an element that is no object reads as empty

  // Missing or mistyped members read as empty, replacing what the output held.
  JIStream missing = csrf;
  EXPECT_HR(S_FALSE, in.ReadObject("nothing", missing));
  EXPECT_EQ("", Read(missing, "value"));
  EXPECT_HR(S_FALSE, in.ReadObject("results", missing));
  EXPECT_HR(S_FALSE, in.ReadObjects("notlist", results));
  EXPECT_EQ(0, results.Size());
  in.ReadObjects("results", results);
  EXPECT_HR(S_FALSE, in.ReadObjects("nothing", results));
  EXPECT_EQ(0, results.Size());

  // A stream that was never parsed, or failed to parse, reads as empty.
  JIStream unparsed;
  EXPECT_HR(E_FAIL, unparsed.Parse("not json", true));
  EXPECT_EQ("", Read(unparsed, "csrf"));
  EXPECT_HR(S_FALSE, unparsed.ReadObjects("results", results));
  EXPECT_HR(S_FALSE, unparsed.ReadObject("csrf", csrf));
  EXPECT_EQ("", Read(csrf, "value"));
}

TEST(JSONTest, WrittenTextReadsBack) {
  JOStream inner;
  inner.Add("importid", QORUnicodeString("id & = x"));
  inner.Add("id", "obj-1");
  QORListVal<JOStream> list;
  list.Append(inner);
  JOStream top;
  top.Add("results", list);
  QORUnicodeString text;
  top.Stringify(text);

  JIStream in;
  ASSERT_HR(S_OK, in.Parse(text.ConvertToChar(), true));
  QORListVal<JIStream> results;
  in.ReadObjects("results", results);
  ASSERT_EQ(1, results.Size());
  EXPECT_EQ("id & = x", Read(results[1], "importid"));
  EXPECT_EQ("obj-1", Read(results[1], "id"));
}
