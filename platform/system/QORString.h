// The platform's narrow string (bytes, used where a platform call takes one).
#pragma once

#include <string>

#include "system/QORTypes.h"

class QOR_PLATFORM_EXPORT QORString {
 public:
  QORString() = default;
  // Null gives the empty string.
  QORString(const char* text) : _s(text ? text : "") {}
  QORString(const std::string& text) : _s(text) {}

  const char* CastToCharPtr() const { return _s.c_str(); }
  operator const char*() const { return _s.c_str(); }
  const std::string& str() const { return _s; }
  int GetLengthInByte() const { return static_cast<int>(_s.size()); }
  bool IsEmpty() const { return _s.empty(); }

  bool operator==(const char* text) const { return _s == (text ? text : ""); }
  bool operator==(const QORString& other) const { return _s == other._s; }
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator<(const QORString& other) const { return _s < other._s; }

  QORString& Append(const char* text) {
    _s += text ? text : "";
    return *this;
  }

  // Replaces every occurrence of "what" by "with". Returns the count; an empty
  // "what" replaces nothing.
  int ReplaceSubString(const char* what, const char* with);

 private:
  std::string _s;
};

QOR_PLATFORM_EXPORT QORString operator+(const char* a, const QORString& b);
QOR_PLATFORM_EXPORT QORString operator+(const QORString& a, const char* b);
QOR_PLATFORM_EXPORT QORString operator+(const QORString& a, const QORString& b);
