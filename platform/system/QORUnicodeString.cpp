#include "system/QORUnicodeString.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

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

// The shared block of a string's characters. A short ASCII text (the bulk
// of what completion and the maps hold: 32 digits take 39 bytes, which the
// allocator serves from 48)
// is the header and its NUL-terminated bytes. Any other text has a
// Long part in front of the header, with its size and, unless it is ASCII,
// its code points after its bytes.
struct QORUnicodeString::Rep {
  static const uint16_t kLongSize = 0xFFFF;
  struct Long {
    size_t bytes;
    size_t count;            // characters
    const char32_t* chars;   // null for ASCII
  };

  std::atomic<uint32_t> refs;
  uint16_t shortSize;  // the bytes, or kLongSize
  char text[1];        // the UTF-8 bytes and a NUL (a longer array in fact)

  // The bytes, through a pointer: the array runs past its declared size.
  char* Text() { return text; }
  const char* Text() const { return text; }
  bool IsLong() const { return shortSize == kLongSize; }
  const Long& LongPart() const {
    return *reinterpret_cast<const Long*>(reinterpret_cast<const char*>(this) - sizeof(Long));
  }
  size_t Bytes() const { return IsLong() ? LongPart().bytes : shortSize; }
  size_t Count() const { return IsLong() ? LongPart().count : shortSize; }
  const char32_t* Wide() const { return IsLong() ? LongPart().chars : nullptr; }

  static size_t HeaderSize() { return offsetof(Rep, text); }

  // A block of "bytes" of valid UTF-8 holding "count" characters, their
  // code points copied from "chars" unless they are all ASCII. Null for the
  // empty text.
  static Rep* Make(const char* utf8, size_t bytes, const char32_t* chars, size_t count) {
    if (bytes == 0) return nullptr;
    bool ascii = count == bytes;
    bool isLong = !ascii || bytes >= kLongSize;
    size_t front = isLong ? sizeof(Long) : 0;
    size_t textEnd = front + HeaderSize() + bytes + 1;
    size_t wideAt = (textEnd + alignof(char32_t) - 1) / alignof(char32_t) * alignof(char32_t);
    size_t total = ascii ? textEnd : wideAt + count * sizeof(char32_t);
    char* block = static_cast<char*>(malloc(total));
    if (!block) throw std::bad_alloc();
    Rep* rep = reinterpret_cast<Rep*>(block + front);
    new (&rep->refs) std::atomic<uint32_t>(1);
    rep->shortSize = isLong ? kLongSize : static_cast<uint16_t>(bytes);
    char* at = rep->Text();
    memcpy(at, utf8, bytes);
    at[bytes] = '\0';
    if (isLong) {
      char32_t* wide = nullptr;
      if (!ascii && chars) {
        wide = reinterpret_cast<char32_t*>(block + wideAt);
        memcpy(wide, chars, count * sizeof(char32_t));
      }
      new (block) Long{bytes, count, wide};
    }
    return rep;
  }

  static void Release(Rep* rep) {
    if (!rep || rep->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    char* block = reinterpret_cast<char*>(rep) - (rep->IsLong() ? sizeof(Long) : 0);
    free(block);
  }
};

namespace {

using Rep = QORUnicodeString::Rep;

// Whether "bytes" are valid UTF-8 (no replacement needed), and the count of
// their characters.
bool ValidUTF8(const char* bytes, size_t size, size_t& count) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  count = 0;
  for (size_t i = 0; i < size; ++count) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(extra) >= size) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A block for UTF-8 text "bytes", invalid bytes replaced by U+FFFD.
Rep* FromUTF8(const char* bytes, size_t size) {
  size_t count = 0;
  if (size == 0) return nullptr;
  if (ValidUTF8(bytes, size, count)) {
    if (count == size) return Rep::Make(bytes, size, nullptr, count);
    std::u32string chars = QORDecodeUTF8(bytes, size);
    return Rep::Make(bytes, size, chars.data(), chars.size());
  }
  std::u32string chars = QORDecodeUTF8(bytes, size);
  std::string text = QOREncodeUTF8(chars);
  return Rep::Make(text.data(), text.size(), chars.data(), chars.size());
}

Rep* FromWide(const char32_t* chars, size_t count) {
  if (count == 0) return nullptr;
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) QORAppendUTF8(chars[i], text);
  return Rep::Make(text.data(), text.size(), chars, count);
}

Rep* Share(Rep* rep) {
  if (rep) rep->refs.fetch_add(1, std::memory_order_relaxed);
  return rep;
}

}  // namespace

QORUnicodeString QORUnicodeString::FromChars(const char32_t* chars, size_t count) {
  return QORUnicodeString(FromWide(chars, count));
}

QORUnicodeString::QORUnicodeString() = default;

QORUnicodeString::QORUnicodeString(const char* narrow)
    : _rep(narrow ? FromUTF8(narrow, strlen(narrow)) : nullptr) {}

QORUnicodeString::QORUnicodeString(const std::string& narrow)
    : _rep(FromUTF8(narrow.data(), narrow.size())) {}

QORUnicodeString::QORUnicodeString(const QORString& narrow)
    : QORUnicodeString(narrow.CastToCharPtr()) {}

QORUnicodeString::QORUnicodeString(const QORUnicodeString& other) : _rep(Share(other._rep)) {}

QORUnicodeString::QORUnicodeString(QORUnicodeString&& other) noexcept : _rep(other._rep) {
  other._rep = nullptr;
}

QORUnicodeString::~QORUnicodeString() { Rep::Release(_rep); }

QORUnicodeString& QORUnicodeString::operator=(const QORUnicodeString& other) {
  if (_rep != other._rep) {
    Rep* old = _rep;
    _rep = Share(other._rep);
    Rep::Release(old);
  }
  return *this;
}

QORUnicodeString& QORUnicodeString::operator=(QORUnicodeString&& other) noexcept {
  if (this != &other) {
    Rep::Release(_rep);
    _rep = other._rep;
    other._rep = nullptr;
  }
  return *this;
}

QORUnicodeString& QORUnicodeString::operator=(const char* narrow) {
  return *this = QORUnicodeString(narrow);
}

HRESULT QORUnicodeString::BuildFromUTF8(const char* bytes, size_t count) {
  if (!bytes && count) return E_INVALIDARG;
  Rep* fresh = bytes ? FromUTF8(bytes, count) : nullptr;
  Rep::Release(_rep);
  _rep = fresh;
  return S_OK;
}

const char* QORUnicodeString::Data() const { return _rep ? _rep->Text() : ""; }

size_t QORUnicodeString::Size() const { return _rep ? _rep->Bytes() : 0; }

char32_t QORUnicodeString::At(size_t index) const {
  const char32_t* wide = _rep->Wide();
  return wide ? wide[index] : static_cast<unsigned char>(_rep->Text()[index]);
}

std::u32string QORUnicodeString::Chars() const {
  if (!_rep) return std::u32string();
  if (const char32_t* wide = _rep->Wide()) return std::u32string(wide, _rep->Count());
  const char* text = _rep->Text();
  return std::u32string(text, text + _rep->Bytes());
}

int QORUnicodeString::GetLengthInChar() const {
  return _rep ? static_cast<int>(_rep->Count()) : 0;
}

int QORUnicodeString::GetLengthInByte() const { return static_cast<int>(Size()); }

bool QORUnicodeString::IsEmpty() const { return _rep == nullptr; }

std::string QORUnicodeString::ToUTF8() const { return std::string(Data(), Size()); }

const char* QORUnicodeString::ConvertToChar() const { return Data(); }

QORUnicodeString& QORUnicodeString::Append(const QORUnicodeString& text) {
  if (text.IsEmpty()) return *this;
  if (IsEmpty()) return *this = text;
  if (!_rep->Wide() && !text._rep->Wide()) {
    std::string joined = ToUTF8();
    joined.append(text.Data(), text.Size());
    Rep* fresh = Rep::Make(joined.data(), joined.size(), nullptr, joined.size());
    Rep::Release(_rep);
    _rep = fresh;
    return *this;
  }
  std::u32string joined = Chars() + text.Chars();
  return *this = FromChars(joined.data(), joined.size());
}

QORUnicodeString& QORUnicodeString::Append(const char* narrow) {
  if (narrow) Append(QORUnicodeString(narrow));
  return *this;
}

// Equal texts have equal UTF-8 bytes, and the bytes of UTF-8 order as the
// code points do.
bool QORUnicodeString::operator==(const QORUnicodeString& other) const {
  return _rep == other._rep ||
         (Size() == other.Size() && memcmp(Data(), other.Data(), Size()) == 0);
}

bool QORUnicodeString::operator==(const char* narrow) const {
  return *this == QORUnicodeString(narrow);
}

bool QORUnicodeString::operator<(const QORUnicodeString& other) const {
  size_t n = std::min(Size(), other.Size());
  int c = memcmp(Data(), other.Data(), n);
  return c != 0 ? c < 0 : Size() < other.Size();
}

QORUnicodeChar QORUnicodeString::operator[](int index) const {
  if (index < 0 || index >= GetLengthInChar()) return 0;
  return At(static_cast<size_t>(index));
}

QORUnicodeString QORUnicodeString::SubString(int start, int length) const {
  int size = GetLengthInChar();
  if (start < 0) start = 0;
  if (start >= size) return QORUnicodeString();
  if (length < 0 || length > size - start) length = size - start;
  if (start == 0 && length == size) return *this;
  if (const char32_t* wide = _rep->Wide()) return FromChars(wide + start, length);
  return QORUnicodeString(Rep::Make(_rep->Text() + start, length, nullptr, length));
}

int QORUnicodeString::SearchSubString(const QORUnicodeString& text, int start,
                                      QORSearchMode mode) const {
  int size = GetLengthInChar();
  if (start < 0) start = 0;
  if (start > size) return -1;
  std::u32string chars = Chars(), what = text.Chars();
  size_t pos;
  if (mode == QORSearchLast) {
    pos = chars.rfind(what);
    if (pos == std::u32string::npos || static_cast<int>(pos) < start) return -1;
  } else {
    pos = chars.find(what, start);
    if (pos == std::u32string::npos) return -1;
  }
  return static_cast<int>(pos);
}

void QORUnicodeString::Strip(QORStripMode mode, QORUnicodeChar ch) {
  size_t begin = 0;
  size_t end = static_cast<size_t>(GetLengthInChar());
  size_t size = end;
  if (mode == QORStripLeading || mode == QORStripBoth)
    while (begin < end && At(begin) == ch) ++begin;
  if (mode == QORStripTrailing || mode == QORStripBoth)
    while (end > begin && At(end - 1) == ch) --end;
  if (begin != 0 || end != size)
    *this = SubString(static_cast<int>(begin), static_cast<int>(end - begin));
}

int QORUnicodeString::ReplaceAll(const QORUnicodeString& what, const QORUnicodeString& with) {
  if (what.IsEmpty() || IsEmpty()) return 0;
  std::u32string chars = Chars(), from = what.Chars(), to = with.Chars();
  std::u32string out;
  int count = 0;
  size_t at = 0;
  for (;;) {
    size_t pos = chars.find(from, at);
    if (pos == std::u32string::npos) break;
    out.append(chars, at, pos - at);
    out += to;
    at = pos + from.size();
    ++count;
  }
  if (count) {
    out.append(chars, at, std::u32string::npos);
    *this = FromChars(out.data(), out.size());
  }
  return count;
}

HRESULT QORUnicodeString::ReplaceSubString(const QORUnicodeString& what,
                                           const QORUnicodeString& with) {
  if (what.IsEmpty()) return S_FALSE;
  std::u32string chars = Chars(), from = what.Chars();
  size_t pos = chars.rfind(from);
  if (pos == std::u32string::npos) return S_FALSE;
  chars.replace(pos, from.size(), with.Chars());
  *this = FromChars(chars.data(), chars.size());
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
  std::u32string chars = Chars();
  for (char32_t& c : chars) c = LowerChar(c);
  return FromChars(chars.data(), chars.size());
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
