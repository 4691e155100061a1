// The platform's Unicode string. Positions and lengths count characters
// (code points) from 0; the narrow form is UTF-8.
//
// Storage: the characters are kept once, as UTF-8, in a block shared by the
// copies of a string (a copy takes a reference; a change makes a block of
// its own), so that a string is one pointer and a text held in a list and
// in a map is held once. A text of ASCII characters shorter than 64 KiB has
// a header of 6 bytes; other texts also keep their characters as code
// points, for positions counted in characters.
//
// Thread safety: a string may be read from several threads at once, and
// copies of one string used from different threads; writes to one string
// object need exclusive use.
#pragma once

#include <cstddef>
#include <string>

#include "system/QORTypes.h"

class QORString;

typedef char32_t QORUnicodeChar;

// Search modes of SearchSubString.
enum QORSearchMode {
  QORSearchFirst = 1,  // first occurrence at or after the start
  QORSearchLast = 2,   // last occurrence at or after the start
};

// Strip modes of Strip.
enum QORStripMode {
  QORStripLeading = 1,   // at the start
  QORStripTrailing = 2,  // at the end
  QORStripBoth = 3,      // at both ends
};

class QOR_PLATFORM_EXPORT QORUnicodeString {
 public:
  QORUnicodeString();
  // Builds from a NUL-terminated UTF-8 text; null gives the empty string.
  // Invalid UTF-8 bytes become U+FFFD.
  QORUnicodeString(const char* narrow);
  QORUnicodeString(const std::string& narrow);
  QORUnicodeString(const QORString& narrow);
  QORUnicodeString(const QORUnicodeString& other);
  QORUnicodeString(QORUnicodeString&& other) noexcept;
  ~QORUnicodeString();

  QORUnicodeString& operator=(const QORUnicodeString& other);
  QORUnicodeString& operator=(QORUnicodeString&& other) noexcept;
  QORUnicodeString& operator=(const char* narrow);

  // Replaces the content with "count" bytes of UTF-8 text (NUL bytes kept).
  // Returns S_OK, or E_INVALIDARG for a null text with a non-zero count.
  HRESULT BuildFromUTF8(const char* bytes, size_t count);

  // Number of characters.
  int GetLengthInChar() const;
  // Number of bytes of the narrow (UTF-8) form, without a terminator.
  int GetLengthInByte() const;
  bool IsEmpty() const;

  // The narrow (UTF-8) form, NUL-terminated. The pointer stays valid until
  // the string is next changed or destroyed.
  const char* ConvertToChar() const;
  // The narrow form as a standard string (a copy).
  std::string ToUTF8() const;

  QORUnicodeString& Append(const QORUnicodeString& text);
  QORUnicodeString& Append(const char* narrow);
  QORUnicodeString& operator+=(const QORUnicodeString& text) { return Append(text); }
  QORUnicodeString& operator+=(const char* narrow) { return Append(narrow); }

  bool operator==(const QORUnicodeString& other) const;
  bool operator!=(const QORUnicodeString& other) const { return !(*this == other); }
  bool operator==(const char* narrow) const;
  bool operator!=(const char* narrow) const { return !(*this == narrow); }
  // Orders by code point, so that strings can key ordered maps.
  bool operator<(const QORUnicodeString& other) const;

  // The character at "index", or 0 when out of range.
  QORUnicodeChar operator[](int index) const;

  // Up to "length" characters from "start"; a start or length out of range
  // is clamped (a negative length means "to the end").
  QORUnicodeString SubString(int start, int length) const;

  // Position of "text" at or after "start" (mode 1: the first occurrence,
  // mode 2: the last one), or -1 when absent. An empty text is found at the
  // start (mode 1) or at the end (mode 2).
  int SearchSubString(const QORUnicodeString& text, int start = 0,
                      QORSearchMode mode = QORSearchFirst) const;

  // Removes every repetition of "ch" at the start (mode 1), at the end
  // (mode 2) or at both ends (mode 3).
  void Strip(QORStripMode mode = QORStripBoth, QORUnicodeChar ch = U' ');

  // Replaces every occurrence of "what" by "with", scanning left to right
  // without rescanning replaced text. Returns the count of replacements; an
  // empty "what" replaces nothing.
  int ReplaceAll(const QORUnicodeString& what, const QORUnicodeString& with);

  // Replaces the last occurrence of "what" by "with". Returns S_OK, or
  // S_FALSE when "what" is empty or absent (the string is then unchanged).
  HRESULT ReplaceSubString(const QORUnicodeString& what, const QORUnicodeString& with);

  // A copy with letters in lower case (the capitals of ASCII, Latin-1,
  // Latin Extended-A and the basic Greek and Cyrillic alphabets; other
  // characters are kept).
  QORUnicodeString ToLower() const;

  // The characters as code points (a copy).
  std::u32string Chars() const;
  // The narrow (UTF-8) form's bytes, without a copy: Data() is
  // NUL-terminated and valid as ConvertToChar's pointer.
  const char* Data() const;
  size_t Size() const;

  struct Rep;

 private:
  explicit QORUnicodeString(Rep* rep) : _rep(rep) {}
  static QORUnicodeString FromChars(const char32_t* chars, size_t count);
  // Character "index" of a string whose length is "count". REQUIRES: in range.
  char32_t At(size_t index) const;

  Rep* _rep = nullptr;  // null for the empty string
};

QOR_PLATFORM_EXPORT QORUnicodeString operator+(const QORUnicodeString& a,
                                               const QORUnicodeString& b);
QOR_PLATFORM_EXPORT QORUnicodeString operator+(const QORUnicodeString& a, const char* b);
QOR_PLATFORM_EXPORT QORUnicodeString operator+(const char* a, const QORUnicodeString& b);

// UTF-8 helpers shared by the platform.
QOR_PLATFORM_EXPORT std::u32string QORDecodeUTF8(const char* bytes, size_t count);
QOR_PLATFORM_EXPORT std::string QOREncodeUTF8(const std::u32string& chars);
// Appends the UTF-8 bytes of the code point "c" to "out".
// REQUIRES: "c" is at most 0x10FFFF.
inline void QORAppendUTF8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}
