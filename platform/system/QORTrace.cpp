#include "system/QORTrace.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Where QOR_TRACE sends every trace of the process.
struct TraceSetting {
  bool set = false;     // false: each trace's own output
  FILE* out = nullptr;  // null while set: nowhere
};

// Opens the file of QOR_TRACE for appending, or says on standard error why it
// cannot be had and gives standard error instead.
FILE* OpenTraceFile(const char* path) {
  // O_NONBLOCK: a FIFO without a reader is refused at once, not waited on.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  FILE* out = nullptr;
  if (fd >= 0) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out = fdopen(fd, "a");
  }
  if (out) return out;
  int err = errno;
  if (fd >= 0) close(fd);
  fprintf(stderr, "QOR_TRACE: cannot open %s for appending: %s; the trace goes to standard error\n",
          path, strerror(err));
  return stderr;
}

TraceSetting ReadTraceSetting() {
  TraceSetting setting;
  const char* value = getenv("QOR_TRACE");
  if (!value || !*value) return setting;
  setting.set = true;
  if (strcasecmp(value, "stdout") == 0)
    setting.out = stdout;
  else if (strcasecmp(value, "stderr") == 0)
    setting.out = stderr;
  else if (strcasecmp(value, "off") != 0)
    setting.out = OpenTraceFile(value);
  return setting;
}

// Read once, by the first trace; the file stays open until the process ends,
// so that the traces of static objects destroyed last can still print.
const TraceSetting& ProcessTraceSetting() {
  static const TraceSetting setting = ReadTraceSetting();
  return setting;
}

}  // namespace

QORTrace::QORTrace(const char* name, const char* comment, int mode, const char* output, int)
    : _name(name ? name : ""),
      _comment(comment ? comment : ""),
      _mode(mode),
      _out(stdout),
      _ownsOut(false) {
  const TraceSetting& setting = ProcessTraceSetting();
  if (setting.set) {
    _out = setting.out;
  } else if (output && strcmp(output, "STDERR") == 0) {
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
  if (_mode == 0 || !_out || !format) return;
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
