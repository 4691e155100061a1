#include "QORStorageFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QORStorageService.h"

namespace {

const char kPartSuffix[] = ".part";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

QORIncomingFile::QORIncomingFile(const std::string& folder)
    : _folder(folder), _name(QORRandomHex(16)) {
  std::string path = _folder + "/" + _name + kPartSuffix;
  _fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

QORIncomingFile::~QORIncomingFile() {
  if (_fd >= 0) close(_fd);
  if (!_placed) unlink((_folder + "/" + _name + kPartSuffix).c_str());
}

bool QORIncomingFile::Write(const char* data, size_t size) {
  if (_fd < 0) return false;
  _digest.Update(data, size);
  _size += size;
  while (size > 0) {
    ssize_t n = write(_fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool QORIncomingFile::Finish() {
  if (_fd < 0) return false;
  bool ok = fdatasync(_fd) == 0;
  ok = close(_fd) == 0 && ok;
  _fd = -1;
  _md5 = _digest.HexDigest();
  return ok;
}

bool QORIncomingFile::Place() {
  std::string from = _folder + "/" + _name + kPartSuffix;
  std::string to = _folder + "/" + _name;
  // The receipt is committed: from here the file belongs to it, and a rename
  // that fails is finished at the next start.
  _placed = true;
  return rename(from.c_str(), to.c_str()) == 0;
}

int QORPlaceReceivedFiles(const std::vector<QORIncomingFile*>& files) {
  int failed = 0;
  for (QORIncomingFile* file : files)
    if (!file->Place()) ++failed;
  if (static_cast<size_t>(failed) < files.size()) SyncFolder(files.front()->Folder());
  return failed;
}

bool QORRecoverReceivedFiles(QORPLMStore& store, const std::string& files, std::string& error) {
  DIR* dir = opendir(files.c_str());
  if (!dir) {
    error = "cannot read the files folder " + files + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> parts;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (EndsWith(name, kPartSuffix)) parts.push_back(name);
  }
  closedir(dir);

  for (const std::string& part : parts) {
    std::string name = part.substr(0, part.size() - (sizeof kPartSuffix - 1));
    HRESULT hr = QORPLMIsReceivedFile(store, name);
    if (FAILED(hr)) {
      error = store.LastError();
      return false;
    }
    std::string from = files + "/" + part;
    struct stat st;
    bool committed = hr == S_OK;
    bool placed = stat((files + "/" + name).c_str(), &st) == 0;
    if (committed && !placed) {
      if (rename(from.c_str(), (files + "/" + name).c_str()) != 0) {
        error = "cannot move " + from + " into place: " + strerror(errno);
        return false;
      }
      fprintf(stderr, "qor-storage-service: finished storing %s\n", name.c_str());
    } else {
      unlink(from.c_str());
    }
  }
  SyncFolder(files);
  return true;
}

bool QORSweepExpired(QORPLMStore& store, const std::string& files, int64_t now,
                     QORSweepCounts& counts, std::string& error) {
  counts = QORSweepCounts();
  QORPLMSweepCounts removed;
  int64_t unlinked = 0;
  HRESULT hr = QORPLMSweepExpired(
      store, now,
      [&](const std::string& storedName) {
        // A file already gone was removed by a sweep that did not commit.
        if (unlink((files + "/" + storedName).c_str()) == 0) ++unlinked;
      },
      removed);
  counts.files = unlinked;
  if (FAILED(hr)) {
    error = store.LastError();
    return false;
  }
  counts.tickets = removed.tickets;
  counts.receipts = removed.receipts;
  if (counts.files > 0) SyncFolder(files);
  return true;
}
