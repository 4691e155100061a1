#include "system/QORString.h"

int QORString::ReplaceSubString(const char* what, const char* with) {
  if (!what || !*what) return 0;
  std::string w(what);
  std::string r(with ? with : "");
  int count = 0;
  size_t from = 0;
  for (;;) {
    size_t pos = _s.find(w, from);
    if (pos == std::string::npos) break;
    _s.replace(pos, w.size(), r);
    from = pos + r.size();
    ++count;
  }
  return count;
}

QORString operator+(const char* a, const QORString& b) {
  return QORString(std::string(a ? a : "") + b.str());
}

QORString operator+(const QORString& a, const char* b) { return QORString(a.str() + (b ? b : "")); }

QORString operator+(const QORString& a, const QORString& b) { return QORString(a.str() + b.str()); }
