// Text files read line by line through the platform's file calls, as the
// fingerprints' outputs and the part's metadata files are.
#pragma once

#include "system/QORUnicodeString.h"

namespace QORTyxWeb {

// The limit given to each read (QORFGets); a buffer holds one byte more.
const int kLineLimit = 1024;

// A line read, without the line feeds at its ends.
inline QORUnicodeString LineOf(const char* buffer) {
  QORUnicodeString line(buffer);
  line.Strip(QORStripBoth, U'\n');
  return line;
}

}  // namespace QORTyxWeb
