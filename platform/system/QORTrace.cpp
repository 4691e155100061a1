#include "system/QORTrace.h"

#include <cstring>
#include <vector>

QORTrace::QORTrace(const char* name, const char* comment, int mode, const char* output, int)
    : _name(name ? name : ""),
      _comment(comment ? comment : ""),
      _mode(mode),
      _out(stdout),
      _ownsOut(false) {
  if (output && strcmp(output, "STDERR") == 0) {
    _out = stderr;
  } else if (output && *output && strcmp(output, "STDOUT") != 0) {
    FILE* f = fopen(output, "a");
    if (f) {
      _out = f;
      _ownsOut = true;
    }
  }
}

QORTrace::~QORTrace() {
  if (_ownsOut) fclose(_out);
}

void QORTrace::TraPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraVPrint(format, args);
  va_end(args);
}

void QORTrace::TraVPrint(const char* format, va_list args) {
  if (_mode == 0 || !format) return;
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    fwrite(small, 1, n, _out);
  } else {
    std::vector<char> big(n + 1);
    vsnprintf(big.data(), big.size(), format, args);
    fwrite(big.data(), 1, n, _out);
  }
  fflush(_out);
}
