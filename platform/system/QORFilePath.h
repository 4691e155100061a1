// A file path: a Unicode string that names a file.
#pragma once

#include "system/QORUnicodeString.h"

class QOR_PLATFORM_EXPORT QORFilePath : public QORUnicodeString {
 public:
  QORFilePath() = default;
  QORFilePath(const char* path) : QORUnicodeString(path) {}
  QORFilePath(const QORUnicodeString& path) : QORUnicodeString(path) {}
  QORFilePath& operator=(const QORUnicodeString& path) {
    QORUnicodeString::operator=(path);
    return *this;
  }
};
