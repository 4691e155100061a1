// A named trace that prints formatted lines.
//
// Where every trace of the process prints is the setting QOR_TRACE, read once,
// when the process makes its first trace (for a library's global trace, as
// the library is loaded):
//   unset or empty  each trace prints where its constructor says
//   "stdout"        standard output
//   "stderr"        standard error
//   "off"           nowhere
//   anything else   the file of that path, opened once for appending and
//                   shared by every trace; created with mode 0600 (owner
//                   only) when missing, an existing one appended to as it is.
//                   Links are followed: the path is the user's own choice, and
//                   /dev/stderr or /dev/null are links or devices.
// The three words are taken in any case ("./off" names a file called off). A
// file that cannot be opened is reported once on standard error, with why,
// and the trace goes to standard error instead: the lines stay off standard
// output, where the setting was asked to keep them from.
//
// Thread safety: lines from several threads do not interleave within a line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "system/QORTypes.h"

class QOR_PLATFORM_EXPORT QORTrace {
 public:
  // "output" is "STDOUT", "STDERR" or a file path to append to, used while
  // QOR_TRACE is unset; "mode" 0 switches the trace off whatever the
  // setting. The comment and size are kept for the record.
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
  FILE* _out;  // null: the trace prints nowhere
  bool _ownsOut;
};
