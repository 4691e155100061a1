#include "system/QORSystem.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "system/QORBinary.h"
#include "system/QORFailureReasons.h"

HRESULT QORResultFromErrno(int err) {
  switch (err) {
    case 0:
      return E_FAIL;
    case ENOENT:
      return E_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case ENOMEM:
      return E_OUTOFMEMORY;
    case EINVAL:
      return E_INVALIDARG;
    // These numbers are those of the codes above, which mean something else
    // (5 access denied, 14 out of memory, 87 invalid argument): the first two
    // get the system codes of their own meaning, the last the general one.
    case EIO:
      return static_cast<HRESULT>(0x8007045D);  // an I/O device error
    case EFAULT:
      return static_cast<HRESULT>(0x800703E6);  // invalid access to memory
    case EUSERS:
      return E_FAIL;
    default:
      return static_cast<HRESULT>(0x80070000u | (static_cast<unsigned>(err) & 0xFFFF));
  }
}

void QORListIndexError(int index, int size) {
  char message[128];
  snprintf(message, sizeof message, "list index %d out of range 1..%d", index, size);
  QORFatalError(message, __FILE__, __LINE__);
}

// ---- Environment -----------------------------------------------------------

const char* QORGetEnv(const char* name) { return name ? getenv(name) : nullptr; }

std::string QORHomeDirectory() {
  auto given = [](const char* name) -> const char* {
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
  };
  if (const char* home = given("QOR_HOME")) return home;
  if (const char* xdg = given("XDG_DATA_HOME")) return std::string(xdg) + "/qortyx";
  const char* user = given("HOME");
  return std::string(user ? user : ".") + "/.local/share/qortyx";
}

// ---- Arguments -------------------------------------------------------------

namespace {

std::mutex g_argsMutex;
bool g_argsSet = false;
std::vector<std::string> g_args;

std::vector<std::string> ProcessArguments() {
  std::lock_guard<std::mutex> lock(g_argsMutex);
  if (g_argsSet) return g_args;
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

HRESULT FindArgument(const char* name, std::string& value) {
  if (!name || !*name) return E_INVALIDARG;
  std::string flag = std::string("-") + name;
  std::vector<std::string> args = ProcessArguments();
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == flag) {
      value = i + 1 < args.size() ? args[i + 1] : std::string();
      return S_OK;
    }
  }
  return E_FAIL;
}

}  // namespace

HRESULT MVQSysTSGetArg(const char* name, int&, int&, QORUnicodeString& value) {
  std::string found;
  HRESULT hr = FindArgument(name, found);
  if (SUCCEEDED(hr)) value = QORUnicodeString(found);
  return hr;
}

HRESULT MVQSysTSGetArg(const char* name, int&, int&, QORString& value) {
  std::string found;
  HRESULT hr = FindArgument(name, found);
  if (SUCCEEDED(hr)) value = QORString(found);
  return hr;
}

void QORSetProcessArguments(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> lock(g_argsMutex);
  g_args = args;
  g_argsSet = true;
}

void QORResetProcessArguments() {
  std::lock_guard<std::mutex> lock(g_argsMutex);
  g_args.clear();
  g_argsSet = false;
}

// ---- Paths -----------------------------------------------------------------

namespace {

int LastSeparator(const std::u32string& s) {
  size_t pos = s.find_last_of(U"/\\");
  return pos == std::u32string::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

HRESULT QORSplitPathEx(const QORUnicodeString* path, QORUnicodeString* dir,
                       QORUnicodeString* file) {
  if (!path) return E_INVALIDARG;
  // Only "/" separates folders here: a backslash is a character of a name.
  size_t found = path->Chars().rfind(U'/');
  int sep = found == std::u32string::npos ? -1 : static_cast<int>(found);
  // A file in the root folder keeps the root as its folder.
  if (dir) *dir = sep < 0 ? QORUnicodeString() : path->SubString(0, sep == 0 ? 1 : sep);
  if (file) *file = path->SubString(sep + 1, -1);
  return S_OK;
}

MVQSysPath::MVQSysPath(const QORUnicodeString& path) : _path(path) {}

HRESULT MVQSysPath::GetParent(MVQSysPath& parent) const {
  if (_path.IsEmpty()) return E_FAIL;
  int sep = LastSeparator(_path.Chars());
  if (sep < 0) {
    parent._path = ".";
  } else if (sep == 0) {
    parent._path = _path.SubString(0, 1);
  } else {
    parent._path = _path.SubString(0, sep);
  }
  return S_OK;
}

HRESULT MVQSysPath::Append(const QORUnicodeString& part) {
  QORUnicodeString rest(part);
  while (!rest.IsEmpty() && (rest[0] == U'/' || rest[0] == U'\\')) rest = rest.SubString(1, -1);
  if (rest.IsEmpty()) return E_INVALIDARG;
  rest.ReplaceAll("\\", "/");
  if (!_path.IsEmpty()) {
    QORUnicodeChar last = _path[_path.GetLengthInChar() - 1];
    if (last != U'/' && last != U'\\') _path.Append("/");
  }
  _path.Append(rest);
  return S_OK;
}

bool MVQSysPath::Exists() const { return QORFileExists(_path); }

bool QORFileExists(const QORUnicodeString& path) {
  struct stat st;
  return !path.IsEmpty() && stat(path.ConvertToChar(), &st) == 0;
}

namespace {

// "path" with its folder resolved (links and ".." followed), its last part
// as it is; "path" unchanged when the folder cannot be resolved.
std::string PlaceOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char* resolved = realpath(folder.c_str(), nullptr);
  if (!resolved) return path;
  std::string place = resolved;
  free(resolved);
  return (place == "/" ? place : place + "/") + name;
}

}  // namespace

bool QORIsSamePath(const QORUnicodeString& a, const QORUnicodeString& b) {
  if (a.IsEmpty() || b.IsEmpty()) return false;
  const std::string first = a.ToUTF8(), second = b.ToUTF8();
  struct stat sa, sb;
  if (stat(first.c_str(), &sa) == 0 && stat(second.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return first == second || PlaceOf(first) == PlaceOf(second);
}

std::string QORPlatformLibraryDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&QORPlatformLibraryDirectory), &info) && info.dli_fname) {
    char* resolved = realpath(info.dli_fname, nullptr);
    std::string path = resolved ? resolved : info.dli_fname;
    free(resolved);
    size_t sep = path.rfind('/');
    return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
  }
  return ".";
}

std::string QORFindPlatformExecutable(const char* envName, const char* name) {
  if (envName) {
    const char* value = getenv(envName);
    if (value && *value) return value;
  }
  return QORPlatformLibraryDirectory() + "/" QOR_PLATFORM_HELPER_DIR "/" + name;
}

// ---- Files -----------------------------------------------------------------

namespace {

struct OpenFile {
  FILE* file;
  bool text;
  std::string path;  // for the failure reasons
  // The stream of a file opened to read only, with its size at the open;
  // null for a file opened to write.
  struct BoundedFile* bounded;
};

// A stream over a regular file that ends at the size seen at the open: reads
// go through pread, so the descriptor's own offset is never used.
struct BoundedFile {
  int fd;
  uint64_t size;
  uint64_t position;
  // Whether stdio has read from it: only then may it hold bytes ahead.
  bool stdioRead;
};

// Reads up to "count" bytes at the stream's position, never past its end.
ssize_t ReadBounded(BoundedFile& f, char* buffer, size_t count) {
  if (f.position >= f.size) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(count, f.size - f.position));
  ssize_t got;
  do {
    got = pread(f.fd, buffer, want, static_cast<off_t>(f.position));
  } while (got < 0 && errno == EINTR);
  if (got > 0) f.position += static_cast<uint64_t>(got);
  return got;
}

ssize_t BoundedRead(void* cookie, char* buffer, size_t count) {
  BoundedFile& f = *static_cast<BoundedFile*>(cookie);
  f.stdioRead = true;
  return ReadBounded(f, buffer, count);
}

int BoundedSeek(void* cookie, off64_t* offset, int whence) {
  BoundedFile& f = *static_cast<BoundedFile*>(cookie);
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(f.position)
                 : whence == SEEK_END ? static_cast<int64_t>(f.size)
                                      : -1;
  if (base < 0 || base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  f.position = static_cast<uint64_t>(base + *offset);
  *offset = static_cast<off64_t>(f.position);
  return 0;
}

int BoundedClose(void* cookie) {
  BoundedFile* f = static_cast<BoundedFile*>(cookie);
  int rc = close(f->fd);
  delete f;
  return rc;
}

std::mutex g_filesMutex;
std::map<unsigned int, OpenFile> g_files;
unsigned int g_nextDescriptor = 1;

// The file calls' errno values become results here, with what failed kept
// as the reason.
HRESULT FileFailure(const std::string& what, int err) {
  HRESULT hr = QORResultFromErrno(err);
  QORFailureReasons::RecordErrno(QorFailureFiles, hr, what, err);
  return hr;
}

// What a file that is not a regular one is, in words.
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

bool Lookup(unsigned int descriptor, OpenFile& out) {
  std::lock_guard<std::mutex> lock(g_filesMutex);
  auto it = g_files.find(descriptor);
  if (it == g_files.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

namespace {

HRESULT OpenBounded(const QORUnicodeString& path, FILE*& file, BoundedFile*& opened) {
  if (path.IsEmpty()) return E_INVALIDARG;
  const std::string what = "cannot read " + path.ToUTF8();
  // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly for ever.
  int fd = open(path.ConvertToChar(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FileFailure(what, errno);
  struct stat st;
  HRESULT hr = S_OK;
  if (fstat(fd, &st) != 0) {
    hr = FileFailure(what, errno);
  } else if (S_ISDIR(st.st_mode)) {
    hr = FileFailure(what, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    hr = E_INVALIDARG;
    QORFailureReasons::Record(QorFailureFiles, hr,
                              what + ": it is not a regular file (" + FileKind(st.st_mode) + ")");
  }
  if (FAILED(hr)) {
    close(fd);
    return hr;
  }
  BoundedFile* bounded = new BoundedFile{fd, static_cast<uint64_t>(st.st_size), 0, false};
  cookie_io_functions_t functions = {BoundedRead, nullptr, BoundedSeek, BoundedClose};
  FILE* f = fopencookie(bounded, "rb", functions);
  if (!f) {
    hr = FileFailure(what, errno ? errno : ENOMEM);
    BoundedClose(bounded);
    return hr;
  }
  file = f;
  opened = bounded;
  return S_OK;
}

}  // namespace

HRESULT QOROpenRegularFile(const QORUnicodeString& path, FILE*& file, uint64_t* size) {
  BoundedFile* bounded = nullptr;
  QOR_RETURN_IF_FAILED(OpenBounded(path, file, bounded));
  if (size) *size = bounded->size;
  return S_OK;
}

HRESULT QORFOpen(const QORUnicodeString& path, const char* mode, unsigned int& descriptor) {
  if (!mode || !*mode || path.IsEmpty()) return E_INVALIDARG;
  bool writable = strpbrk(mode, "wa+") != nullptr;
  FILE* f = nullptr;
  BoundedFile* bounded = nullptr;
  if (writable) {
    // Close-on-exec, so that the processes the platform starts (the batch
    // server) do not keep the caller's files open.
    std::string closeOnExec(mode);
    closeOnExec.insert(std::min(closeOnExec.find(','), closeOnExec.size()), "e");
    // A folder is refused by the open itself (EISDIR).
    f = fopen(path.ConvertToChar(), closeOnExec.c_str());
    int err = errno;
    if (!f) return FileFailure("cannot open " + path.ToUTF8(), err);
  } else {
    QOR_RETURN_IF_FAILED(OpenBounded(path, f, bounded));
  }
  std::lock_guard<std::mutex> lock(g_filesMutex);
  unsigned int d = g_nextDescriptor++;
  if (g_nextDescriptor == 0) g_nextDescriptor = 1;
  g_files[d] = OpenFile{f, strchr(mode, 'b') == nullptr, path.ToUTF8(), bounded};
  descriptor = d;
  return S_OK;
}

int QORFGets(char* buffer, int limit, unsigned int descriptor) {
  OpenFile f;
  if (!buffer || limit < 1 || !Lookup(descriptor, f)) return -1;
  if (!fgets(buffer, limit + 1, f.file)) return 1;
  if (f.text) {
    size_t n = strlen(buffer);
    if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') {
      buffer[n - 2] = '\n';
      buffer[n - 1] = '\0';
    } else if (n >= 1 && buffer[n - 1] == '\r') {
      // The buffer filled up between the CR and its LF: the pair still
      // reads as one line feed.
      int next = getc(f.file);
      if (next == '\n') {
        buffer[n - 1] = '\n';
      } else if (next != EOF) {
        ungetc(next, f.file);
      }
    }
  }
  return 0;
}

int QORFEof(unsigned int descriptor) {
  OpenFile f;
  if (!Lookup(descriptor, f)) return 0;
  int c = getc(f.file);
  if (c == EOF) return 0;
  ungetc(c, f.file);
  return 1;
}

HRESULT QORFSize(unsigned int descriptor, uint64_t& size) {
  OpenFile f;
  if (!Lookup(descriptor, f)) return E_INVALIDARG;
  if (f.bounded) {
    size = f.bounded->size;  // what reads give, however the file changed since
    return S_OK;
  }
  fflush(f.file);  // count what was written so far
  struct stat st;
  if (fstat(fileno(f.file), &st) != 0) return QORResultFromErrno(errno);
  size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

HRESULT QORFRead(unsigned int descriptor, void* block, uint64_t size, uint64_t& read) {
  OpenFile f;
  read = 0;
  if (!Lookup(descriptor, f) || (!block && size)) return E_INVALIDARG;
  if (f.bounded && !f.bounded->stdioRead) {
    // Straight from the file: stdio would take it 8 KiB at a time.
    char* to = static_cast<char*>(block);
    while (read < size) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - read, 1u << 30));
      ssize_t got = ReadBounded(*f.bounded, to + read, chunk);
      if (got < 0) return FileFailure("cannot read " + f.path, errno);
      if (got == 0) break;
      read += static_cast<uint64_t>(got);
    }
    return S_OK;
  }
  read = fread(block, 1, size, f.file);
  int err = errno;
  if (read < size && ferror(f.file)) return FileFailure("cannot read " + f.path, err);
  return S_OK;
}

namespace {

// Records why "path", opened at "opened" bytes, can no longer be read as it
// was: it holds "now" bytes.
HRESULT FileChanged(const std::string& path, uint64_t opened, uint64_t now) {
  QORFailureReasons::Record(QorFailureFiles, QOR_E_FILE_CHANGED,
                            path + " changed while it was read: " + std::to_string(opened) +
                                " bytes when it was opened, " + std::to_string(now) +
                                " now; try again once it is written whole");
  return QOR_E_FILE_CHANGED;
}

}  // namespace

HRESULT QORFReadUnchanged(unsigned int descriptor, uint64_t offset, void* block, uint64_t size) {
  OpenFile f;
  if (!Lookup(descriptor, f) || !f.bounded || (!block && size)) return E_INVALIDARG;
  const BoundedFile& file = *f.bounded;
  if (offset > file.size || size > file.size - offset) return E_INVALIDARG;
  struct stat st;
  if (fstat(file.fd, &st) != 0) return FileFailure("cannot read " + f.path, errno);
  if (static_cast<uint64_t>(st.st_size) != file.size)
    return FileChanged(f.path, file.size, static_cast<uint64_t>(st.st_size));
  char* to = static_cast<char*>(block);
  for (uint64_t read = 0; read < size;) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - read, 1u << 30));
    ssize_t got = pread(file.fd, to + read, chunk, static_cast<off_t>(offset + read));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileFailure("cannot read " + f.path, errno);
    // It ends there now, short of the size seen at the open.
    if (got == 0) return FileChanged(f.path, file.size, offset + read);
    read += static_cast<uint64_t>(got);
  }
  return S_OK;
}

HRESULT QORFWrite(unsigned int descriptor, const void* block, uint64_t size) {
  OpenFile f;
  if (!Lookup(descriptor, f) || (!block && size)) return E_INVALIDARG;
  if (fwrite(block, 1, size, f.file) != size) {
    int err = errno;
    return FileFailure("cannot write " + f.path, err);
  }
  return S_OK;
}

HRESULT QORFClose(unsigned int descriptor) {
  OpenFile f;
  {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    auto it = g_files.find(descriptor);
    if (it == g_files.end()) return E_INVALIDARG;
    f = it->second;
    g_files.erase(it);
  }
  // What was still buffered is written now: a full disk may show here.
  if (fclose(f.file) != 0) return FileFailure("cannot finish " + f.path, errno);
  return S_OK;
}

HRESULT QORDeleteFile(const QORUnicodeString& path) {
  if (path.IsEmpty()) return E_INVALIDARG;
  if (unlink(path.ConvertToChar()) == 0) return S_OK;
  int err = errno;
  return FileFailure("cannot delete " + path.ToUTF8(), err);
}

HRESULT _QORDeleteFile(const QORUnicodeString& path) {
  if (path.IsEmpty()) return E_INVALIDARG;
  if (unlink(path.ConvertToChar()) == 0 || errno == ENOENT) return S_OK;
  int err = errno;
  // A read-only folder refuses the unlink before looking for the file: a
  // file that is not there is still done with.
  struct stat st;
  if (lstat(path.ConvertToChar(), &st) != 0 && errno == ENOENT) return S_OK;
  return FileFailure("cannot delete " + path.ToUTF8(), err);
}

HRESULT QORWriteFileAtomically(const QORUnicodeString& path, const void* data, size_t size) {
  if (path.IsEmpty() || (!data && size)) return E_INVALIDARG;
  std::string target = path.ToUTF8();
  std::string temp = target + ".tmpXXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return FileFailure("cannot write " + target, err);
  }
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(temp.c_str());
      return FileFailure("cannot write " + target, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A file that is replaced keeps its permissions (an owner-only file stays
  // owner-only); a new one is readable by all.
  struct stat existing;
  fchmod(fd, stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return FileFailure("cannot write " + target, err);
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return FileFailure("cannot write " + target, err);
  }
  return S_OK;
}

uint64_t QORMachineMemoryBytes() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return UINT64_MAX;
  return (static_cast<uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

// ---- Directories -----------------------------------------------------------

struct QORDIR {
  std::string folder;
  std::vector<std::string> names;
  size_t next = 0;
};

int QOROpenDirectory(const QORUnicodeString* path, QORDIR*& handle) {
  if (!path || path->IsEmpty()) return -1;
  DIR* d = opendir(path->ConvertToChar());
  if (!d) {
    int err = errno;
    FileFailure("cannot open the folder " + path->ToUTF8(), err ? err : EIO);
    return err ? err : -1;
  }
  QORDIR* h = new QORDIR;
  h->folder = path->ToUTF8();
  while (struct dirent* e = readdir(d)) h->names.push_back(e->d_name);
  closedir(d);
  // In the byte order of the names (std::string compares bytes as unsigned),
  // not the file system's, so that the first match of a lookup is the same
  // on every machine: bolt.stp comes before bolt.stp_out.
  std::sort(h->names.begin(), h->names.end());
  handle = h;
  return 0;
}

int QORReadDirectory(QORDIR* handle, QORDirEnt* entry, int* end, int) {
  if (!handle || !entry) return -1;
  if (handle->next >= handle->names.size()) {
    if (end) *end = 1;
    return 1;
  }
  const std::string& name = handle->names[handle->next++];
  entry->name = QORUnicodeString(name);
  std::string folder = handle->folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  entry->path = QORUnicodeString(folder + name);
  if (end) *end = handle->next >= handle->names.size() ? 1 : 0;
  return 0;
}

HRESULT QORCloseDirectory(QORDIR* handle) {
  if (!handle) return E_INVALIDARG;
  delete handle;
  return S_OK;
}

HRESULT QORMakePrivateFolder(const char* purpose, QORUnicodeString& path) {
  if (!purpose) return E_INVALIDARG;
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/qortyx-" + purpose + ".XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    int err = errno;
    return FileFailure("cannot make a private folder in " + pattern.substr(0, pattern.rfind('/')),
                       err);
  }
  path = QORUnicodeString(pattern);
  return S_OK;
}

HRESULT QORRemoveFolder(const QORUnicodeString& path) {
  if (path.IsEmpty()) return E_INVALIDARG;
  if (rmdir(path.ConvertToChar()) == 0) return S_OK;
  int err = errno;
  return FileFailure("cannot remove the folder " + path.ToUTF8(), err);
}

// ---- Exit callbacks and fatal errors ---------------------------------------

namespace {

struct ExitCallback {
  QORExitCallback callback;
  int argument;
};

std::vector<ExitCallback>& ExitCallbacks() {
  static std::vector<ExitCallback>* callbacks = new std::vector<ExitCallback>;
  return *callbacks;
}

std::mutex g_exitMutex;

void RunExitCallbacks() {
  for (;;) {
    ExitCallback next;
    {
      std::lock_guard<std::mutex> lock(g_exitMutex);
      if (ExitCallbacks().empty()) return;
      next = ExitCallbacks().back();
      ExitCallbacks().pop_back();
    }
    next.callback(next.argument);
  }
}

}  // namespace

HRESULT QORCallOnExit(QORExitCallback callback, int argument) {
  if (!callback) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_exitMutex);
  // Registered on each call so that the callbacks run before every static
  // object constructed until now is destroyed.
  if (atexit(RunExitCallbacks) != 0) return E_OUTOFMEMORY;
  ExitCallbacks().push_back(ExitCallback{callback, argument});
  return S_OK;
}

void QORFatalError(const char* message, const char* file, int line) {
  fflush(stdout);
  fprintf(stderr, "QORFatalError: %s (%s:%d)\n", message ? message : "", file ? file : "?", line);
  fflush(stderr);
  abort();
}
