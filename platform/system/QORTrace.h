// A named trace that prints formatted lines.
// Thread safety: lines from several threads do not interleave within a line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "system/QORTypes.h"

class QOR_PLATFORM_EXPORT QORTrace {
 public:
  // "output" is "STDOUT", "STDERR" or a file path to append to; "mode" 0
  // switches the trace off. The comment and size are kept for the record.
  QORTrace(const char* name, const char* comment, int mode, const char* output, int size);
  ~QORTrace();
  QORTrace(const QORTrace&) = delete;
  QORTrace& operator=(const QORTrace&) = delete;

  // Prints one printf-style formatted text as it is and flushes it at once,
  // so that trace lines and the process's own printf lines keep their order.
  void TraPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraVPrint(const char* format, va_list args);

  const char* GetName() const { return _name.c_str(); }

 private:
  std::string _name;
  std::string _comment;
  int _mode;
  FILE* _out;
  bool _ownsOut;
};
