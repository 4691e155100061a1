#include "batch/QORBatchChannel.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "system/QORSystem.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string QORBatchEncodeMessage(const QORBatchMessage& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ' ';
    for (char c : fields[i]) {
      switch (c) {
        case '%':
          line += "%25";
          break;
        case ' ':
          line += "%20";
          break;
        case '\r':
          line += "%0D";
          break;
        case '\n':
          line += "%0A";
          break;
        default:
          line += c;
      }
    }
  }
  line += '\n';
  return line;
}

bool QORBatchDecodeMessage(const std::string& line, QORBatchMessage& fields) {
  fields.clear();
  std::string field;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else if (c == '%') {
      if (i + 2 >= line.size()) return false;
      int hi = HexValue(line[i + 1]), lo = HexValue(line[i + 2]);
      if (hi < 0 || lo < 0) return false;
      field += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      field += c;
    }
  }
  fields.push_back(field);
  return true;
}

bool QORBatchChannel::Send(const QORBatchMessage& fields) {
  if (_fd < 0) return false;
  std::string line = QORBatchEncodeMessage(fields);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = send(_fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int QORBatchChannel::Receive(std::vector<QORBatchMessage>& out) {
  if (_fd < 0) return 0;
  char buffer[4096];
  ssize_t n;
  do {
    n = read(_fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) return 0;
  _pending.append(buffer, static_cast<size_t>(n));
  size_t start = 0, end;
  while ((end = _pending.find('\n', start)) != std::string::npos) {
    QORBatchMessage fields;
    // A malformed line is dropped: both sides write only what they encode.
    if (QORBatchDecodeMessage(_pending.substr(start, end - start), fields)) out.push_back(fields);
    start = end + 1;
  }
  _pending.erase(0, start);
  return 1;
}

void QORBatchChannel::Close() {
  if (_fd >= 0) close(_fd);
  _fd = -1;
  _pending.clear();
}

std::string QORNewBatchUuid() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string uuid;
  for (unsigned char b : bytes) {
    uuid += kHex[b >> 4];
    uuid += kHex[b & 15];
  }
  return uuid;
}

bool QORIsBatchUuid(const char* uuid) {
  if (!uuid) return false;
  size_t n = strnlen(uuid, 33);
  if (n == 0 || n > 32) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(uuid[i]))) return false;
  return true;
}

bool QORBatchMakeFolders(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  size_t sep = dir.rfind('/');
  if (sep != std::string::npos && sep > 0 && !QORBatchMakeFolders(dir.substr(0, sep))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string QORBatchFolder(bool create) {
  std::string folder = QORHomeDirectory() + "/batch";
  if (create && !QORBatchMakeFolders(folder)) return "";
  return folder;
}
