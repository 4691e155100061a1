/*
 * Tells running services from ended ones by file locks, and carries a service's key from one run
 * to the next. Publish keeps the descriptor of its locked file in the object; QORLiveServiceRuns
 * probes each file in that folder and sweeps away those whose lock it can take. Apart from that,
 * QORFindKeptServiceKey weighs a key file against the digest in the store, and QORWriteServiceKey
 * replaces both. Both writers have MakeFolder vet the folder first.
 */
#include "QORStorageRuns.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "QORStorageSupport.h"
#include "http/QORServiceCredentials.h"
#include "store/QORPLMCheckIns.h"

namespace {

// Reads errno, so it must be called before any cleanup that could overwrite it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

bool MakeFolder(const std::string& folder, std::string& error) {
  // A folder that exists already is fine here; the checks below decide whether it can be used.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = SystemError("cannot create the folder of the service's runs", folder);
    return false;
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link to a folder is refused too.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "cannot use " + folder + " for the service's runs: not a folder";
    return false;
  }
  // Another user could replace the run files there with files of its own.
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    error = "cannot use " + folder + " for the service's runs: " +
            (st.st_uid != geteuid() ? "it belongs to another user" : "others may write in it");
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    // write may take only part of the text or be interrupted by a signal; the loop goes on from
    // "written", and an empty text succeeds at once.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Whether the run file "path" belongs to a run that is still going; the file
// of an ended run is removed.
bool IsLive(const std::string& path) {
  // O_NONBLOCK keeps a FIFO of that name from blocking the open, and O_NOFOLLOW makes a symbolic
  // link fail it, which counts as not live.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // Only a lock taken tells an ended run: a file that cannot be locked for
  // any reason is left alone.
  bool ended = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (ended) unlink(path.c_str());
  close(fd);
  return !ended;
}

// The key of the first line of the credentials text "text" ("URL KEY").
std::string FirstKey(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  size_t blank = line.find(' ');
  return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

}  // namespace

QORServiceRun::~QORServiceRun() { Withdraw(); }

bool QORServiceRun::Publish(const std::string& store, const std::string& runId,
                            const std::string& text, std::string& error) {
  std::string folder = QORServiceFolder(store);
  if (!MakeFolder(folder, error)) return false;
  // Written and locked under a fresh name (which clients and sweeps pass
  // over), then linked into place: a sweep never sees it unlocked.
  std::string fresh = folder + "/." + runId + "-XXXXXX";
  int fd = mkostemp(&fresh[0], O_CLOEXEC);  // 0600
  if (fd < 0) {
    error = SystemError("cannot write the service's run file in", folder);
    return false;
  }
  std::string path = folder + "/" + runId;
  // The lock comes before link, which gives the file its public name and, unlike rename, fails
  // when that name is taken, so no other run's file is overwritten.
  bool ok = flock(fd, LOCK_SH) == 0 && WriteAll(fd, text) && fsync(fd) == 0 &&
            link(fresh.c_str(), path.c_str()) == 0;
  if (!ok) error = SystemError("cannot write the service's run file", path);
  // The temporary name goes in either case; after a successful link the file lives on under
  // "path".
  unlink(fresh.c_str());
  if (!ok) {
    close(fd);
    return false;
  }
  _path = path;
  // The descriptor stays open because closing it would drop the lock and make the run look ended.
  _fd = fd;
  return true;
}

void QORServiceRun::Withdraw() {
  if (_fd < 0) return;
  unlink(_path.c_str());
  close(_fd);
  // Marks the object as unpublished, so the destructor does nothing after an explicit Withdraw.
  _fd = -1;
}

bool QORLiveServiceRuns(const std::string& store, std::set<std::string>& live, std::string& error) {
  live.clear();
  std::string folder = QORServiceFolder(store);
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return true;
    error = SystemError("cannot read the folder of the service's runs", folder);
    return false;
  }
  // The names are gathered first because IsLive may unlink files, which would change the folder
  // while it is being read.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names)
    if (IsLive(folder + "/" + name)) live.insert(name);
  return true;
}

bool QORFindKeptServiceKey(QORPLMStore& store, const std::string& keyFile,
                           const std::string& baseUrl, std::string& key, bool& fresh,
                           bool& replaces, std::string& error) {
  QORPLMServiceKey kept;
  HRESULT hr = QORPLMLoadServiceKey(store, QORUrlOrigin(baseUrl), kept);
  // A success code other than S_OK passes here and is taken below to mean that the store keeps no
  // digest for this origin.
  if (FAILED(hr)) {
    error = "cannot read the service's key in the store: " + store.LastError();
    return false;
  }
  std::string inFile;
  int fd = open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) inFile = FirstKey(std::string(buffer, static_cast<size_t>(n)));
    close(fd);
  }
  // The kept key is used only if file and store agree. After a deleted row, a lost file or a
  // digest that differs, a new key is made.
  fresh = hr != S_OK || inFile.empty() || QORSha256Hex(inFile) != kept.digest;
  // Only the sign of the closed "fd" is used, to tell whether a key file was there: a first start
  // with neither file nor row gives fresh without replaces.
  replaces = fresh && (hr == S_OK || fd >= 0);
  key = fresh ? QORRandomHex(32) : inFile;
  return true;
}

bool QORWriteServiceKey(QORPLMStore& store, const std::string& keyFile, const std::string& baseUrl,
                        const std::string& key, const std::string& text, std::string& error) {
  std::string folder = keyFile.substr(0, keyFile.rfind('/'));
  if (!MakeFolder(folder, error)) return false;
  // Written under a fresh name, then renamed into place: a client never
  // reads half a file.
  std::string fresh = keyFile.substr(0, folder.size() + 1) + ".key-XXXXXX";
  int fd = mkostemp(&fresh[0], O_CLOEXEC);  // 0600
  if (fd < 0) {
    error = SystemError("cannot write the service's key file in", folder);
    return false;
  }
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when writing
  // failed.
  ok = close(fd) == 0 && ok && rename(fresh.c_str(), keyFile.c_str()) == 0;
  if (!ok) {
    error = SystemError("cannot write the service's key file", keyFile);
    unlink(fresh.c_str());
    return false;
  }
  // The store is updated last. If this fails, the new file no longer matches the store's digest,
  // and the next QORFindKeptServiceKey makes another key.
  if (FAILED(QORPLMSaveServiceKey(store, QORUrlOrigin(baseUrl), QORSha256Hex(key)))) {
    error = "cannot keep the service's key in the store: " + store.LastError();
    return false;
  }
  return true;
}
