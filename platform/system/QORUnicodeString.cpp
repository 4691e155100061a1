#include "system/QORUnicodeString.h"

#include <algorithm>

#include "system/QORString.h"

std::u32string QORDecodeUTF8(const char* bytes, size_t count) {
  std::u32string out;
  out.reserve(count);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < count) {
    unsigned char c = p[i];
    if (c < 0x80) {
      // A run of ASCII, the common case, in one step.
      size_t end = i + 1;
      while (end < count && p[end] < 0x80) ++end;
      size_t at = out.size();
      out.resize(at + (end - i));
      for (size_t k = i; k < end; ++k) out[at + k - i] = p[k];
      i = end;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = i + static_cast<size_t>(extra) < count;
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string QOREncodeUTF8(const std::u32string& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t cp : chars) QORAppendUTF8(cp, out);
  return out;
}

QORUnicodeString::QORUnicodeString() = default;

QORUnicodeString::QORUnicodeString(const char* narrow) {
  if (narrow) _chars = QORDecodeUTF8(narrow, std::char_traits<char>::length(narrow));
}

QORUnicodeString::QORUnicodeString(const std::string& narrow)
    : _chars(QORDecodeUTF8(narrow.data(), narrow.size())) {}

QORUnicodeString::QORUnicodeString(const QORString& narrow)
    : QORUnicodeString(narrow.CastToCharPtr()) {}

QORUnicodeString::QORUnicodeString(const QORUnicodeString& other) : _chars(other._chars) {}

QORUnicodeString::QORUnicodeString(QORUnicodeString&& other) noexcept
    : _chars(std::move(other._chars)) {
  other.Invalidate();
}

QORUnicodeString::~QORUnicodeString() = default;

QORUnicodeString& QORUnicodeString::operator=(const QORUnicodeString& other) {
  if (this != &other) {
    _chars = other._chars;
    Invalidate();
  }
  return *this;
}

QORUnicodeString& QORUnicodeString::operator=(QORUnicodeString&& other) noexcept {
  if (this != &other) {
    _chars = std::move(other._chars);
    Invalidate();
    other._chars.clear();
    other.Invalidate();
  }
  return *this;
}

QORUnicodeString& QORUnicodeString::operator=(const char* narrow) {
  _chars =
      narrow ? QORDecodeUTF8(narrow, std::char_traits<char>::length(narrow)) : std::u32string();
  Invalidate();
  return *this;
}

HRESULT QORUnicodeString::BuildFromUTF8(const char* bytes, size_t count) {
  if (!bytes && count) return E_INVALIDARG;
  _chars = bytes ? QORDecodeUTF8(bytes, count) : std::u32string();
  Invalidate();
  return S_OK;
}

int QORUnicodeString::GetLengthInChar() const { return static_cast<int>(_chars.size()); }

int QORUnicodeString::GetLengthInByte() const { return static_cast<int>(ToUTF8().size()); }

bool QORUnicodeString::IsEmpty() const { return _chars.empty(); }

const std::string& QORUnicodeString::ToUTF8() const {
  if (!_narrowValid) {
    _narrow = QOREncodeUTF8(_chars);
    _narrowValid = true;
  }
  return _narrow;
}

const char* QORUnicodeString::ConvertToChar() const { return ToUTF8().c_str(); }

QORUnicodeString& QORUnicodeString::Append(const QORUnicodeString& text) {
  _chars += text._chars;
  Invalidate();
  return *this;
}

QORUnicodeString& QORUnicodeString::Append(const char* narrow) {
  if (narrow) _chars += QORDecodeUTF8(narrow, std::char_traits<char>::length(narrow));
  Invalidate();
  return *this;
}

bool QORUnicodeString::operator==(const QORUnicodeString& other) const {
  return _chars == other._chars;
}

bool QORUnicodeString::operator==(const char* narrow) const {
  return *this == QORUnicodeString(narrow);
}

bool QORUnicodeString::operator<(const QORUnicodeString& other) const {
  return _chars < other._chars;
}

QORUnicodeChar QORUnicodeString::operator[](int index) const {
  if (index < 0 || index >= GetLengthInChar()) return 0;
  return _chars[index];
}

QORUnicodeString QORUnicodeString::SubString(int start, int length) const {
  QORUnicodeString out;
  int size = GetLengthInChar();
  if (start < 0) start = 0;
  if (start >= size) return out;
  if (length < 0 || length > size - start) length = size - start;
  out._chars = _chars.substr(start, length);
  return out;
}

int QORUnicodeString::SearchSubString(const QORUnicodeString& text, int start,
                                      QORSearchMode mode) const {
  int size = GetLengthInChar();
  if (start < 0) start = 0;
  if (start > size) return -1;
  size_t pos;
  if (mode == QORSearchLast) {
    pos = _chars.rfind(text._chars);
    if (pos == std::u32string::npos || static_cast<int>(pos) < start) return -1;
  } else {
    pos = _chars.find(text._chars, start);
    if (pos == std::u32string::npos) return -1;
  }
  return static_cast<int>(pos);
}

void QORUnicodeString::Strip(QORStripMode mode, QORUnicodeChar ch) {
  size_t begin = 0;
  size_t end = _chars.size();
  if (mode == QORStripLeading || mode == QORStripBoth)
    while (begin < end && _chars[begin] == ch) ++begin;
  if (mode == QORStripTrailing || mode == QORStripBoth)
    while (end > begin && _chars[end - 1] == ch) --end;
  if (begin != 0 || end != _chars.size()) {
    _chars = _chars.substr(begin, end - begin);
    Invalidate();
  }
}

int QORUnicodeString::ReplaceAll(const QORUnicodeString& what, const QORUnicodeString& with) {
  if (what._chars.empty()) return 0;
  std::u32string out;
  int count = 0;
  size_t from = 0;
  for (;;) {
    size_t pos = _chars.find(what._chars, from);
    if (pos == std::u32string::npos) break;
    out.append(_chars, from, pos - from);
    out += with._chars;
    from = pos + what._chars.size();
    ++count;
  }
  if (count) {
    out.append(_chars, from, std::u32string::npos);
    _chars = std::move(out);
    Invalidate();
  }
  return count;
}

HRESULT QORUnicodeString::ReplaceSubString(const QORUnicodeString& what,
                                           const QORUnicodeString& with) {
  if (what._chars.empty()) return S_FALSE;
  size_t pos = _chars.rfind(what._chars);
  if (pos == std::u32string::npos) return S_FALSE;
  _chars.replace(pos, what._chars.size(), with._chars);
  Invalidate();
  return S_OK;
}

namespace {

// Latin Extended-A pairs each capital with the small letter after it, but
// the capitals sit on even code points in some runs and on odd ones in
// others.
char32_t LowerLatinExtendedA(char32_t c) {
  if (c == 0x130) return U'i';  // İ
  if (c == 0x178) return 0xFF;  // Ÿ
  bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  bool evenCapitals = (c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177);
  if (oddCapitals && c % 2 == 1) return c + 1;
  if (evenCapitals && c % 2 == 0) return c + 1;
  return c;
}

char32_t LowerChar(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;   // Latin-1
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c == 0x386) return 0x3AC;                               // Greek with tonos
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;  // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;  // Cyrillic Ѐ-Џ
  if (c >= 0x100 && c <= 0x17F) return LowerLatinExtendedA(c);
  return c;
}

}  // namespace

QORUnicodeString QORUnicodeString::ToLower() const {
  QORUnicodeString out(*this);
  for (char32_t& c : out._chars) c = LowerChar(c);
  out.Invalidate();
  return out;
}

QORUnicodeString operator+(const QORUnicodeString& a, const QORUnicodeString& b) {
  QORUnicodeString out(a);
  out.Append(b);
  return out;
}

QORUnicodeString operator+(const QORUnicodeString& a, const char* b) {
  QORUnicodeString out(a);
  out.Append(b);
  return out;
}

QORUnicodeString operator+(const char* a, const QORUnicodeString& b) {
  QORUnicodeString out(a);
  out.Append(b);
  return out;
}
