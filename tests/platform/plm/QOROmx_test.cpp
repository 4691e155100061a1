// The object modeler's ordered map of texts: the operations, and the order
// of its keys against QORUnicodeString's own (std::set as the oracle); its
// binaries as hexadecimal text.
#include "plm/QOROmx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "QORTestSupport.h"

namespace {

QORUnicodeString Text(const std::u32string& chars) {
  std::string narrow = QOREncodeUTF8(chars);
  QORUnicodeString text;
  text.BuildFromUTF8(narrow.data(), narrow.size());
  return text;
}

std::vector<QORUnicodeString> Keys(const QOROmxOMap<QORUnicodeString, int>& map) {
  std::vector<QORUnicodeString> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

TEST(QOROmxOMap, TextsComeInTheOrderOfTheirCharacters) {
  struct Case {
    const char* label;
    std::vector<std::u32string> keys;
  };
  const Case kCases[] = {
      {"a prefix first", {U"AB", U"A", U"", U"ABC"}},
      {"NUL after the end of a shorter text", {U"A", std::u32string(U"A\0", 2), U"A\x01"}},
      {"beyond ASCII after ASCII", {U"A\u00e9", U"A\x7f", U"A\u0080", U"\u00ff"}},
      {"the same first eight characters", {U"0123456789B", U"0123456789A", U"01234567"}},
      {"beyond the basic plane", {U"\U0001F600", U"\uffff", U"\U00010000"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QOROmxOMap<QORUnicodeString, int> map;
    std::set<QORUnicodeString> oracle;
    for (const std::u32string& key : c.keys) {
      map.Insert(Text(key), 0);
      oracle.insert(Text(key));
    }
    EXPECT_EQ(std::vector<QORUnicodeString>(oracle.begin(), oracle.end()), Keys(map));
  }

  // Many texts of a mixed alphabet, added and removed in a random order.
  const char32_t kAlphabet[] = {U'\0',   U'0', U'9', U'A',   U'a',
                                U'\x7f', 0x80, 0xff, 0xffff, 0x10000};
  std::mt19937 random(7);
  QOROmxOMap<QORUnicodeString, int> map;
  std::set<QORUnicodeString> oracle;
  for (int i = 0; i < 3000; ++i) {
    std::u32string chars;
    for (int n = random() % 12; n > 0; --n) chars += kAlphabet[random() % 10];
    QORUnicodeString key = Text(chars);
    if (i % 5 == 4) {
      map.Remove(key);
      oracle.erase(key);
    } else {
      map.Insert(key, i);
      oracle.insert(key);
    }
  }
  EXPECT_EQ(std::vector<QORUnicodeString>(oracle.begin(), oracle.end()), Keys(map));
}

TEST(QOROmxOMap, OperationsOnTexts) {
  QOROmxOMap<QORUnicodeString, int> map;
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_HR(S_OK, map.Insert("b", 1));
  EXPECT_HR(S_FALSE, map.Insert("b", 2)) << "a key that is there keeps its value";
  EXPECT_EQ(1, *map.Locate("b"));
  EXPECT_EQ(nullptr, map.Locate("a"));
  EXPECT_EQ(0, map.Require("a")) << "added with a default value";
  map.Replace("c", 3);
  map.Replace("b", 4);
  EXPECT_EQ(3, map.Size());

  // Values changed while iterating stay changed, and keys added afterwards
  // take their place in the order.
  for (auto& entry : map) entry.second += 10;
  map.Insert("ab", 5);
  std::vector<std::string> seen;
  for (const auto& entry : map)
    seen.push_back(entry.first.ToUTF8() + "=" + std::to_string(entry.second));
  EXPECT_EQ((std::vector<std::string>{"a=10", "ab=5", "b=14", "c=13"}), seen);

  map.Remove("ab");
  map.Remove("zz");
  EXPECT_EQ((std::vector<QORUnicodeString>{"a", "b", "c"}), Keys(map));
  map.RemoveAll();
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_TRUE(Keys(map).empty());
  EXPECT_HR(S_OK, map.Insert("b", 1));
  EXPECT_EQ((std::vector<QORUnicodeString>{"b"}), Keys(map));
}

TEST(PLMIDText, BinaryToHex) {
  const unsigned char bytes[] = {0x00, 0x1f, 0xA0, 0xff};
  QORBinary binary;
  binary.Resize(sizeof bytes);
  memcpy(binary.GetData(), bytes, sizeof bytes);
  EXPECT_EQ("001FA0FF", QOROmx::BinaryToHex(binary, 0).ToUTF8());
  EXPECT_EQ("001fa0ff", QOROmx::BinaryToHex(binary, 1).ToUTF8());
  EXPECT_EQ("", QOROmx::BinaryToHex(QORBinary(), 0).ToUTF8());
}

// Keys added and removed at random in both maps, against std::map as the
// oracle: removing a key moves others within the table (the last pair into
// its place, and the probes after its slot back), which must lose none.
TEST(QOROmxMaps, RandomAddsAndRemovesKeepEveryOtherKey) {
  std::mt19937 random(20260315);
  QOROmxOMap<QORUnicodeString, int> texts;
  QOROmxOHMap<int, int> numbers;
  std::map<std::string, int> oracle;
  for (int step = 0; step < 20000; ++step) {
    int n = static_cast<int>(random() % 600);
    std::string key = "k" + std::to_string(n);
    if (random() % 3 == 0) {
      texts.Remove(key);
      numbers.Remove(n);
      oracle.erase(key);
    } else {
      texts.Replace(key, step);
      numbers.Replace(n, step);
      oracle[key] = step;
    }
  }
  ASSERT_EQ(oracle.size(), static_cast<size_t>(texts.Size()));
  ASSERT_EQ(oracle.size(), static_cast<size_t>(numbers.Size()));
  for (const auto& [key, value] : oracle) {
    SCOPED_TRACE(key);
    ASSERT_NE(nullptr, texts.Locate(key));
    EXPECT_EQ(value, *texts.Locate(key));
    const int* number = numbers.Locate(std::stoi(key.substr(1)));
    ASSERT_NE(nullptr, number);
    EXPECT_EQ(value, *number);
  }
  std::vector<std::string> inOrder;
  for (const auto& entry : texts) inOrder.push_back(entry.first.ToUTF8());
  std::vector<std::string> expected;
  for (const auto& entry : oracle) expected.push_back(entry.first);
  EXPECT_EQ(expected, inOrder);
}

// A key shares its text with the string it was added from.
TEST(QOROmxOMap, AKeyHoldsTheTextOfTheStringItCameFrom) {
  QORUnicodeString id("0123456789ABCDEF0123456789ABCDEF");
  QOROmxOMap<QORUnicodeString, int> map;
  map.Insert(id, 1);
  EXPECT_EQ(id.Data(), map.begin()->first.Data());
}

}  // namespace
