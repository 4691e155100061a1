/*
 * Opens files of the store for serving, provided they are still what the import recorded.
 * QOROpenStoredFile walks the path one component at a time from an open folder, then checks type,
 * size and MD5 on the very descriptor it hands to the QORHttpFileBody. Digests are remembered
 * across threads under a mutex, keyed by the file's identity, so an unchanged file need not be
 * hashed for every request. QORStoredFileEtag builds its tag from the same identity.
 */
#include "QORStorageServedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "QORStorageSupport.h"

namespace {

const size_t kDigestPiece = 64 * 1024;
// Bounds the memory the remembered digests can take.
const size_t kMaxRemembered = 4096;

// A descriptor, closed when it goes out of scope unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : _fd(fd) {}
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return _fd; }
  // Closes the descriptor held before taking the new one, so the one already held must not be
  // passed in again.
  void Reset(int fd) {
    if (_fd >= 0) close(_fd);
    _fd = fd;
  }
  // Hands the descriptor to the caller, who must see to its closing; the destructor then finds -1
  // and leaves it alone.
  int Release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }

 private:
  int _fd;
};

// The file as it is now: a file of the same identity has the same bytes.
using Identity = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;

// Times are joined into nanoseconds: 2 s and 5 ns become 2000000005. The change time is included
// because a program can set the modification time back, but not that one directly.
Identity IdentityOf(const struct stat& st) {
  return Identity(st.st_dev, st.st_ino, st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
}

// The digests computed so far, by the identity of the file they were
// computed from.
std::mutex g_digestsMutex;
std::map<Identity, std::string> g_digests;

// Accepts exactly 32 hex digits in either case. Anything else, such as an empty field, means that
// there is no MD5 to compare.
bool IsDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The MD5 of the open file "fd" (as lower-case hex), "" when it cannot be
// read whole.
std::string DigestOf(int fd, const struct stat& st) {
  // "st" must come from fstat on this same "fd", or the digest would be remembered for another
  // file.
  Identity identity = IdentityOf(st);
  {
    // The lock covers only the lookup, not the reading, so a large file does not hold up other
    // threads. Two threads may hash the same file at once; both then store the same digest.
    std::lock_guard<std::mutex> lock(g_digestsMutex);
    auto known = g_digests.find(identity);
    if (known != g_digests.end()) return known->second;
  }
  QORMd5 md5;
  std::vector<char> piece(kDigestPiece);
  off_t at = 0;
  while (at < st.st_size) {
    // pread leaves the descriptor's own offset where it was, at the start of the file.
    ssize_t n = pread(fd, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before st_size also lands here; the empty result matches no recorded MD5, so
    // the caller reports the file as changed.
    if (n <= 0) return std::string();
    md5.Update(piece.data(), static_cast<size_t>(n));
    at += n;
  }
  std::string digest = md5.HexDigest();
  std::lock_guard<std::mutex> lock(g_digestsMutex);
  // At 4096 entries the whole map is dropped; this costs only new hashing.
  if (g_digests.size() >= kMaxRemembered) g_digests.clear();
  g_digests[identity] = digest;
  return digest;
}

// The components of "path"; false when one is empty, "." or "..".
bool SplitPath(const std::string& path, std::vector<std::string>& parts) {
  // "path" must not be empty. "/a/b" and "a/b" both give "a" and "b", while "a//b" and "a/" are
  // refused for their empty component.
  size_t start = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Why "name" in the folder "dir" could not be opened, the open having failed
// with "err".
QORStoredFileState Unopened(int dir, const std::string& name, int err, std::string& why) {
  // The caller passes errno as "err" because fstatat may overwrite it. The link test comes first,
  // since the error code alone may not tell a symbolic link from a file in a folder's place.
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    why = "a symbolic link lies on its path";
    return QORStoredFileState::kChanged;
  }
  if (err == ENOENT) return QORStoredFileState::kMissing;
  why = err == ENOTDIR ? "a folder of its path is no longer a folder"
                       : std::string("it cannot be opened: ") + strerror(err);
  return QORStoredFileState::kChanged;
}

}  // namespace

QORStoredFileState QOROpenStoredFile(const std::string& folder, const std::string& path,
                                     const QORImportedFile& imported,
                                     std::shared_ptr<QORHttpFileBody>& file, std::string& why) {
  file.reset();
  std::vector<std::string> parts;
  bool absolute = !path.empty() && path[0] == '/';
  // A relative path needs a folder to start from; an absolute one ignores "folder".
  if (path.empty() || (!absolute && folder.empty()) || !SplitPath(path, parts))
    return QORStoredFileState::kMissing;
  Descriptor dir(open(absolute ? "/" : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return QORStoredFileState::kMissing;
  // Opens all components but the last. For "ab/c.step" only "ab" is opened here, and a path of one
  // component skips the loop.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Unopened(dir.Get(), parts[i], errno, why);
    dir.Reset(next);
  }
  // Without waiting: a FIFO put in its place must not hold the page.
  Descriptor opened(openat(dir.Get(), parts.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (opened.Get() < 0) return Unopened(dir.Get(), parts.back(), errno, why);
  struct stat st;
  // Checking the open descriptor rather than the path means that a later swap of the name cannot
  // change which file was checked.
  if (fstat(opened.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "it is no longer a regular file";
    return QORStoredFileState::kChanged;
  }
  // A negative recorded size means that none is known. This cheap test runs before any hashing.
  if (imported.size >= 0 && st.st_size != imported.size) {
    why = "it has " + std::to_string(st.st_size) + " bytes, the import recorded " +
          std::to_string(imported.size);
    return QORStoredFileState::kChanged;
  }
  if (IsDigest(imported.md5) && DigestOf(opened.Get(), st) != QORAsciiLower(imported.md5)) {
    why = "its MD5 is no longer the one the import recorded";
    return QORStoredFileState::kChanged;
  }
  // Release keeps the local Descriptor from closing what the body now uses. "file" is set only on
  // this path and stays null on every other return.
  file = std::make_shared<QORHttpFileBody>(opened.Release(), static_cast<uint64_t>(st.st_size));
  return QORStoredFileState::kSame;
}

std::string QORStoredFileEtag(const QORHttpFileBody& file) {
  struct stat st;
  if (fstat(file.Fd(), &st) != 0) return std::string();
  Identity identity = IdentityOf(st);
  char tag[128];
  // The quotes belong to the tag, as HTTP requires. Five numbers of up to 16 hex digits, four
  // dashes, two quotes and the terminator make 87 characters, which fit in 128.
  snprintf(tag, sizeof tag, "\"%llx-%llx-%llx-%llx-%llx\"",
           static_cast<unsigned long long>(std::get<0>(identity)),
           static_cast<unsigned long long>(std::get<1>(identity)),
           static_cast<unsigned long long>(std::get<2>(identity)),
           static_cast<unsigned long long>(std::get<3>(identity)),
           static_cast<unsigned long long>(std::get<4>(identity)));
  return tag;
}
