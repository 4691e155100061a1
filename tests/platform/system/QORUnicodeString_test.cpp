#include "system/QORUnicodeString.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "QORTestSupport.h"
#include "system/QORString.h"

namespace {

struct SearchCase {
  const char* label;
  const char* text;
  const char* what;
  int start;
  QORSearchMode mode;
  int expected;
};

TEST(QORUnicodeString, SearchSubStringModesAndStarts) {
  const SearchCase kCases[] = {
      {"first from 0", "abcabc", "bc", 0, QORSearchFirst, 1},
      {"first from inside the first hit", "abcabc", "bc", 2, QORSearchFirst, 4},
      {"first exactly at the start", "abcabc", "bc", 4, QORSearchFirst, 4},
      {"first past every hit", "abcabc", "bc", 5, QORSearchFirst, -1},
      {"last from 0", "abcabc", "bc", 0, QORSearchLast, 4},
      {"last exactly at the start", "abcabc", "bc", 4, QORSearchLast, 4},
      {"last past every hit", "abcabc", "bc", 5, QORSearchLast, -1},
      {"absent, first", "abcabc", "x", 0, QORSearchFirst, -1},
      {"absent, last", "abcabc", "x", 0, QORSearchLast, -1},
      {"longer than the text", "ab", "abc", 0, QORSearchFirst, -1},
      {"negative start counts as 0", "abcabc", "a", -3, QORSearchFirst, 0},
      {"start beyond the end", "abc", "c", 9, QORSearchFirst, -1},
      {"empty text found at the start", "abc", "", 2, QORSearchFirst, 2},
      {"empty text found at the end", "abc", "", 0, QORSearchLast, 3},
      {"in an empty string", "", "a", 0, QORSearchLast, -1},
      {"positions count characters, not bytes", "\xC3\xA9x\xC3\xA9", "\xC3\xA9", 0, QORSearchLast,
       2},
      {"after a four-byte character", "\xF0\x9F\x98\x80.stp", ".stp", 0, QORSearchFirst, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.expected, QORUnicodeString(c.text).SearchSubString(c.what, c.start, c.mode));
  }
}

struct StripCase {
  const char* label;
  const char* text;
  QORStripMode mode;
  QORUnicodeChar ch;
  const char* expected;
};

TEST(QORUnicodeString, StripModesWithAndWithoutACharacter) {
  const StripCase kCases[] = {
      {"leading blanks", "  ab  ", QORStripLeading, U' ', "ab  "},
      {"trailing blanks", "  ab  ", QORStripTrailing, U' ', "  ab"},
      {"both ends", "  ab  ", QORStripBoth, U' ', "ab"},
      {"inner blanks stay", " a b ", QORStripBoth, U' ', "a b"},
      {"only blanks", "   ", QORStripBoth, U' ', ""},
      {"a given character", "//a/b//", QORStripBoth, U'/', "a/b"},
      {"a given character at the end only", "//a//", QORStripTrailing, U'/', "//a"},
      {"other characters are kept", "\t a \t", QORStripBoth, U' ', "\t a \t"},
      {"a non-ASCII character", "\xC3\xA9x\xC3\xA9\xC3\xA9", QORStripBoth, 0xE9, "x"},
      {"empty string", "", QORStripBoth, U' ', ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString s(c.text);
    s.Strip(c.mode, c.ch);
    EXPECT_EQ(std::string(c.expected), s.ConvertToChar());
  }
  QORUnicodeString byDefault("  x  ");
  byDefault.Strip();
  EXPECT_EQ(std::string("x"), byDefault.ConvertToChar()) << "a blank at both ends by default";
}

TEST(QORUnicodeString, SubStringClampsStartAndLength) {
  struct Case {
    const char* label;
    int start, length;
    const char* expected;
  };
  const Case kCases[] = {
      {"from 0", 0, 2, "h\xC3\xA9"},
      {"to the end", 3, -1, "lo"},
      {"length past the end", 3, 10, "lo"},
      {"negative start from 0", -2, 2, "h\xC3\xA9"},
      {"start at the end", 5, 1, ""},
      {"start beyond the end", 9, 1, ""},
      {"zero length", 1, 0, ""},
  };
  const QORUnicodeString text("h\xC3\xA9llo");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(std::string(c.expected), text.SubString(c.start, c.length).ConvertToChar());
  }
}

TEST(QORUnicodeString, ReplaceAllAndReplaceSubString) {
  struct Case {
    const char* label;
    const char* text;
    const char* what;
    const char* with;
    const char* all;
    int count;
    const char* last;
    HRESULT lastHr;
  };
  const Case kCases[] = {
      {"separators", "a/b/c", "/", "\\", "a\\b\\c", 2, "a/b\\c", S_OK},
      {"replacement holds the text: no rescan", "aaa", "a", "aa", "aaaaaa", 3, "aaaa", S_OK},
      {"overlapping occurrences left to right", "aaaa", "aa", "b", "bb", 2, "aab", S_OK},
      {"by nothing", "x.y.z", ".", "", "xyz", 2, "x.yz", S_OK},
      {"absent", "abc", "x", "y", "abc", 0, "abc", S_FALSE},
      {"empty what replaces nothing", "abc", "", "y", "abc", 0, "abc", S_FALSE},
      {"non-ASCII", "\xC3\xA9-\xC3\xA9", "\xC3\xA9", "e", "e-e", 2, "\xC3\xA9-e", S_OK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString all(c.text);
    EXPECT_EQ(c.count, all.ReplaceAll(c.what, c.with));
    EXPECT_EQ(std::string(c.all), all.ConvertToChar());
    QORUnicodeString last(c.text);
    EXPECT_HR(c.lastHr, last.ReplaceSubString(c.what, c.with));
    EXPECT_EQ(std::string(c.last), last.ConvertToChar());
  }
}

TEST(QORUnicodeString, ToLowerKeepsLowerCaseLettersAndOtherText) {
  struct Case {
    const char* label;
    const char* text;
    const char* expected;
  };
  const Case kCases[] = {
      {"ASCII", "Part.STP", "part.stp"},
      {"Latin-1", "D\xC3\x89J\xC3\x80 \xC3\x97", "d\xC3\xa9j\xC3\xa0 \xC3\x97"},
      // Ł Ó D Ź: capitals on odd code points in Latin Extended-A.
      {"Latin Extended-A, odd capitals",
       "\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},
      // ł ń ž are small letters already and must not move.
      {"Latin Extended-A small letters stay", "\xC5\x82\xC5\x84\xC5\xBE",
       "\xC5\x82\xC5\x84\xC5\xBE"},
      {"Latin Extended-A, even capitals", "\xC4\x8C\xC5\x92", "\xC4\x8D\xC5\x93"},
      {"Greek", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      // Ά Έ Ό Ώ
      {"Greek with tonos", "\xCE\x86\xCE\x88\xCE\x8C\xCE\x8F", "\xCE\xAC\xCE\xAD\xCF\x8C\xCF\x8E"},
      {"Cyrillic", "\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
      {"digits and signs", "A1-_.~", "a1-_.~"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString original(c.text);
    EXPECT_EQ(std::string(c.expected), original.ToLower().ConvertToChar());
    EXPECT_EQ(std::string(c.text), original.ConvertToChar()) << "ToLower gives a copy";
  }
}

TEST(QORUnicodeString, NarrowFormIsUTF8CountedInBytes) {
  // G r ü ß e, blank, two CJK characters, blank, an emoji.
  const char* text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  QORUnicodeString s(text);
  EXPECT_EQ(10, s.GetLengthInChar());
  EXPECT_EQ(19, s.GetLengthInByte());
  EXPECT_EQ(std::string(text), s.ConvertToChar());
  EXPECT_EQ(QORUnicodeChar(0x1F600), s[9]);
  EXPECT_EQ(QORUnicodeChar(0), s[10]) << "out of range gives 0";
}

TEST(QORUnicodeString, BuildFromUTF8UsesTheCountGiven) {
  struct Case {
    const char* label;
    const char* bytes;
    size_t count;
    HRESULT hr;
    int chars;
    int narrowBytes;
  };
  const Case kCases[] = {
      {"whole text", "h\xC3\xA9llo", 6, S_OK, 5, 6},
      {"shorter count stops there", "hello world", 5, S_OK, 5, 5},
      {"NUL bytes inside are kept", "a\0b", 3, S_OK, 3, 3},
      {"cut inside a character gives a replacement", "h\xC3\xA9", 2, S_OK, 2, 4},
      {"null with nothing to read", nullptr, 0, S_OK, 0, 0},
      {"null with a count", nullptr, 4, E_INVALIDARG, 3, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString s("old");
    EXPECT_HR(c.hr, s.BuildFromUTF8(c.bytes, c.count));
    EXPECT_EQ(c.chars, s.GetLengthInChar());
    EXPECT_EQ(c.narrowBytes, s.GetLengthInByte());
  }
}

TEST(QORUnicodeString, InvalidUTF8BecomesReplacementCharacters) {
  struct Case {
    const char* label;
    const char* bytes;
    int chars;
  };
  const Case kCases[] = {
      {"stray byte",
       "a\xFF"
       "b",
       3},
      {"lone continuation byte",
       "a\x80"
       "b",
       3},
      {"truncated sequence at the end", "a\xC3", 2},
      {"overlong slash", "\xC0\xAF", 2},
      {"surrogate half", "\xED\xA0\x80", 3},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString s(c.bytes);
    EXPECT_EQ(c.chars, s.GetLengthInChar());
    // The narrow form is valid UTF-8 again: decoding it changes nothing.
    EXPECT_EQ(s, QORUnicodeString(s.ConvertToChar()));
    EXPECT_NE(std::string::npos, std::string(s.ConvertToChar()).find("\xEF\xBF\xBD"));
  }
}

TEST(QORUnicodeString, ConcatenationAssignmentAndEquality) {
  QORUnicodeString s("ab");
  s.Append("c").Append(QORUnicodeString("\xC3\xA9"));
  s += "/";
  EXPECT_TRUE(s == "abc\xC3\xA9/");
  EXPECT_EQ(QORUnicodeString("x") + "y" + QORUnicodeString("z"), QORUnicodeString("xyz"));
  EXPECT_EQ(QORUnicodeString("pre-z"), "pre-" + QORUnicodeString("z"));
  EXPECT_TRUE(QORUnicodeString(static_cast<const char*>(nullptr)).IsEmpty());
  EXPECT_FALSE(QORUnicodeString("a") == QORUnicodeString("A"));

  // The narrow form follows every change, also after it was asked for.
  QORUnicodeString t("one");
  EXPECT_STREQ("one", t.ConvertToChar());
  t = "two";
  EXPECT_STREQ("two", t.ConvertToChar());
  t.ReplaceAll("o", "0");
  EXPECT_STREQ("tw0", t.ConvertToChar());
  QORUnicodeString moved(std::move(t));
  EXPECT_STREQ("tw0", moved.ConvertToChar());
  QORUnicodeString fromNarrow(QORString("n\xC3\xA4"));
  EXPECT_EQ(2, fromNarrow.GetLengthInChar());
}

// The text is kept in one of two forms by its size and characters; each
// operation must give the same results on both sides of the border, and a
// change to a copy must leave the string it was copied from as it was.
TEST(QORUnicodeString, ShortAndLongTextsAndCopies) {
  struct Case {
    const char* label;
    std::string unit;  // repeated to the size
    size_t repeats;
  };
  const Case kCases[] = {
      {"ASCII just under the short form's end", "a", 65534},
      {"ASCII at the short form's end", "a", 65535},
      {"ASCII beyond it", "a", 70000},
      {"two-byte characters", "\xC3\xA9", 3},
      {"many two-byte characters", "\xC3\xA9", 40000},
      {"beyond the basic plane", "x\xF0\x9F\x98\x80", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string narrow;
    for (size_t i = 0; i < c.repeats; ++i) narrow += c.unit;
    std::u32string chars = QORDecodeUTF8(narrow.data(), narrow.size());
    QORUnicodeString text(narrow);
    EXPECT_EQ(static_cast<int>(chars.size()), text.GetLengthInChar());
    EXPECT_EQ(static_cast<int>(narrow.size()), text.GetLengthInByte());
    EXPECT_EQ(narrow, text.ToUTF8());
    EXPECT_EQ(chars, text.Chars());
    EXPECT_EQ(chars.back(), text[text.GetLengthInChar() - 1]);
    EXPECT_EQ(QOREncodeUTF8(chars.substr(1, 2)), text.SubString(1, 2).ToUTF8());

    QORUnicodeString copy(text);
    EXPECT_EQ(text.Data(), copy.Data()) << "a copy shares the text";
    copy.Append("!");
    copy.ReplaceAll(QORUnicodeString(c.unit), "-");
    EXPECT_EQ(narrow, text.ToUTF8()) << "the original is untouched";
    EXPECT_EQ(std::string(c.repeats, '-') + "!", copy.ToUTF8());
    EXPECT_TRUE(text < copy || copy < text);
    EXPECT_FALSE(text == copy);
  }
}

// Copies of one string used from several threads at once, as the service's
// handlers use shared texts.
TEST(QORUnicodeString, CopiesLiveOnOtherThreads) {
  QORUnicodeString shared("0123456789ABCDEF0123456789ABCDEF");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        QORUnicodeString copy(shared);
        copy = shared;
        ASSERT_EQ(32, copy.GetLengthInChar());
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_STREQ("0123456789ABCDEF0123456789ABCDEF", shared.ConvertToChar());
}

TEST(QORString, NarrowStringOperations) {
  QORString s("a-b-c");
  EXPECT_EQ(2, s.ReplaceSubString("-", "--"));
  EXPECT_TRUE(s == "a--b--c");
  EXPECT_EQ(0, s.ReplaceSubString("", "x"));
  EXPECT_EQ(0, s.ReplaceSubString("z", "x"));
  EXPECT_TRUE(QORString("ab") == ("a" + QORString("b")));
  EXPECT_TRUE((QORString("a") + "b") == "ab");
  EXPECT_TRUE(QORString(static_cast<const char*>(nullptr)).IsEmpty());
  EXPECT_TRUE(QORString() == static_cast<const char*>(nullptr));
  EXPECT_EQ(3, QORString("\xC3\xA9"
                         "a")
                   .GetLengthInByte())
      << "counted in bytes";
}

}  // namespace
