// System services of the platform: environment, the process's arguments,
// paths, files, directories, exit callbacks and the fatal-error report.
// Thread safety: the file and directory calls may be used from several
// threads on different descriptors; the rest is for the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "system/QORFilePath.h"
#include "system/QORList.h"
#include "system/QORString.h"
#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

// ---- Environment -----------------------------------------------------------

// The value of the environment variable "name", or null when it is not
// defined. A defined but empty variable gives "" (it counts as set).
QOR_PLATFORM_EXPORT const char* QORGetEnv(const char* name);

// The folder of the platform's data: $QOR_HOME, else $XDG_DATA_HOME/qortyx,
// else $HOME/.local/share/qortyx (an empty variable counts as unset). Its
// users create it (0700) when they first write there.
QOR_PLATFORM_EXPORT std::string QORHomeDirectory();

// ---- The process's own command-line arguments ------------------------------

// Looks for "-name" among the process's arguments and puts the argument that
// follows it into "value" ("" when "-name" is the last argument). Returns
// S_OK when found, E_FAIL (negative) when absent; "value" is then left as it
// was. The two integers are accepted for the platform's signature and left
// unchanged. The arguments are those of /proc/self/cmdline unless the
// process set its own with QORSetProcessArguments.
QOR_PLATFORM_EXPORT HRESULT MVQSysTSGetArg(const char* name, int& first, int& second,
                                           QORUnicodeString& value);
QOR_PLATFORM_EXPORT HRESULT MVQSysTSGetArg(const char* name, int& first, int& second,
                                           QORString& value);
// Replaces the arguments that MVQSysTSGetArg reads (argv[0] first).
QOR_PLATFORM_EXPORT void QORSetProcessArguments(const std::vector<std::string>& args);
// Forgets arguments set with QORSetProcessArguments.
QOR_PLATFORM_EXPORT void QORResetProcessArguments();

// ---- Paths -----------------------------------------------------------------

// Splits "path" at its last "/" into the folder part (without the
// separator; "/" for a file in the root folder, "" for a bare name) and the
// file name. A backslash is an ordinary character of a name, as on any
// POSIX file system: "back\slash.stp" is one name. Either output may be null. Returns S_OK, or
// E_INVALIDARG for a null path.
QOR_PLATFORM_EXPORT HRESULT QORSplitPathEx(const QORUnicodeString* path, QORUnicodeString* dir,
                                           QORUnicodeString* file);

// A path that knows its parent and how to append a part. Both "/" and "\"
// separate parts on input; "/" is written.
class QOR_PLATFORM_EXPORT MVQSysPath {
 public:
  MVQSysPath() = default;
  MVQSysPath(const QORUnicodeString& path);

  // Gives the folder that holds this path ("." for a bare name). Returns
  // S_OK, or E_FAIL for an empty path.
  HRESULT GetParent(MVQSysPath& parent) const;
  // Appends "part", which may begin with a separator. Returns S_OK, or
  // E_INVALIDARG for an empty part.
  HRESULT Append(const QORUnicodeString& part);
  bool Exists() const;
  const QORUnicodeString& GetString() const { return _path; }
  operator const QORUnicodeString&() const { return _path; }

 private:
  QORUnicodeString _path;
};

// Whether a file or folder exists at "path".
QOR_PLATFORM_EXPORT bool QORFileExists(const QORUnicodeString& path);

// Whether "a" and "b" name one file: the same file when both exist (links
// followed), else the same place once their folders are resolved ("d/x" and
// "d/../d/x" are one place whether or not x exists).
QOR_PLATFORM_EXPORT bool QORIsSamePath(const QORUnicodeString& a, const QORUnicodeString& b);

// The folder that holds the platform's shared library (for finding the
// platform's executables beside it).
QOR_PLATFORM_EXPORT std::string QORPlatformLibraryDirectory();
// The platform's executable "name": the variable "envName" when set and not
// empty, else "name" in the platform's helper folder (libexec/qortyx/ beside
// the library folder, in the build tree as in an installed one), whether or
// not it is there. Never looked up on PATH.
QOR_PLATFORM_EXPORT std::string QORFindPlatformExecutable(const char* envName, const char* name);

// ---- Files -----------------------------------------------------------------

// Opens the regular file at "path" for reading (binary). The open never
// waits (a FIFO without a writer is refused at once, not waited on) and the
// check is made on the descriptor opened, so nothing can be swapped in
// between. The stream ends at the size the file had when it was opened,
// however the file grows afterwards; it may be repositioned with fseek.
// "file" receives a close-on-exec stream that the caller closes with fclose,
// "size" (when not null) the size seen at the open.
// Returns S_OK; E_INVALIDARG for an empty path or for anything that is not a
// regular file (a FIFO, a device such as /dev/zero, a socket, or a link to
// one); the code of EISDIR for a folder; or a failure code from errno.
// "file" and "size" are left as they were on failure.
QOR_PLATFORM_EXPORT HRESULT QOROpenRegularFile(const QORUnicodeString& path, FILE*& file,
                                               uint64_t* size = nullptr);

// Opens "path" with a fopen mode ("r", "rb", "w", "wb", "a"...). In text mode
// ("r" without "b") a CR LF line ending reads as one line feed. A mode that
// only reads ("r", "rb") opens regular files only, as QOROpenRegularFile
// does: reads end at the size seen at the open, which QORFSize gives. Gives
// a non-zero descriptor, closed on exec. Returns S_OK, E_INVALIDARG for an
// empty path or mode or for a file to read that is no regular file, or a
// failure code from errno (a folder gives the code of EISDIR); the
// descriptor is then left as it was.
QOR_PLATFORM_EXPORT HRESULT QORFOpen(const QORUnicodeString& path, const char* mode,
                                     unsigned int& descriptor);
// Reads one line into "buffer" (at most "limit" bytes, then a NUL; the
// buffer must hold limit + 1 bytes). Returns 0 when a line was read,
// non-zero when nothing could be read.
QOR_PLATFORM_EXPORT int QORFGets(char* buffer, int limit, unsigned int descriptor);
// Returns 0 when the end of the file has been reached, non-zero otherwise.
QOR_PLATFORM_EXPORT int QORFEof(unsigned int descriptor);
// The file's size in bytes (for a file opened to read only: its size when it
// was opened).
QOR_PLATFORM_EXPORT HRESULT QORFSize(unsigned int descriptor, uint64_t& size);
// Reads up to "size" bytes into "block"; "read" gets the count read.
QOR_PLATFORM_EXPORT HRESULT QORFRead(unsigned int descriptor, void* block, uint64_t size,
                                     uint64_t& read);
// Reads exactly "size" bytes from "offset" of a file opened to read only,
// for a reader that relies on the file holding what it held when it was
// opened (a body sent in pieces): before reading, the file's size on disk
// must still be the size seen at the open, and the read must give every
// byte asked for. Leaves the position of QORFRead as it is. Returns S_OK;
// QOR_E_FILE_CHANGED, with the reason kept, when the file has grown or
// shrunk since the open; E_INVALIDARG for a descriptor not opened to read
// only or a range past the size seen at the open; or a failure code from
// errno.
QOR_PLATFORM_EXPORT HRESULT QORFReadUnchanged(unsigned int descriptor, uint64_t offset,
                                              void* block, uint64_t size);
// Writes "size" bytes; a short write is a failure.
QOR_PLATFORM_EXPORT HRESULT QORFWrite(unsigned int descriptor, const void* block, uint64_t size);
QOR_PLATFORM_EXPORT HRESULT QORFClose(unsigned int descriptor);

// Deletes a file. QORDeleteFile fails for a file that does not exist;
// _QORDeleteFile treats that as done.
QOR_PLATFORM_EXPORT HRESULT QORDeleteFile(const QORUnicodeString& path);
QOR_PLATFORM_EXPORT HRESULT _QORDeleteFile(const QORUnicodeString& path);

// Writes "data" to "path" through a temporary file in the same folder that is
// renamed into place, so that the path never holds a half-written file. A
// file that is replaced keeps its permissions; a new one gets 0644. Returns
// S_OK, E_INVALIDARG, or a failure code from errno (the path is then as it
// was).
QOR_PLATFORM_EXPORT HRESULT QORWriteFileAtomically(const QORUnicodeString& path, const void* data,
                                                   size_t size);

// ---- Directories -----------------------------------------------------------

struct QORDIR;

// One entry of a directory: its name, then its full path (folder + "/" +
// name).
struct QOR_PLATFORM_EXPORT QORDirEnt {
  QORUnicodeString name;
  QORUnicodeString path;
};

// Opens the directory at "*path". Returns 0 when open (handle set); any
// other value is a failure and the handle is left as it was.
QOR_PLATFORM_EXPORT int QOROpenDirectory(const QORUnicodeString* path, QORDIR*& handle);
// Reads the next entry, in the byte order of the entries' names ("." and ".."
// among them), whatever order the file system keeps. Returns 0 when an entry
// was read; sets "*end" non-zero once the entry read is the
// last one (or there is none). Non-zero result: nothing was read.
QOR_PLATFORM_EXPORT int QORReadDirectory(QORDIR* handle, QORDirEnt* entry, int* end, int flags);
QOR_PLATFORM_EXPORT HRESULT QORCloseDirectory(QORDIR* handle);

// Makes a new, empty folder that only this user may enter (0700), named
// "qortyx-" + "purpose" + "." and six characters of its own, in the system's
// temporary folder ($TMPDIR when set and not empty, else /tmp), for files
// that no one else should see or change. "path" receives its path. Returns
// S_OK, E_INVALIDARG for a null purpose, or a failure code from errno with
// the reason recorded ("path" left as it was).
QOR_PLATFORM_EXPORT HRESULT QORMakePrivateFolder(const char* purpose, QORUnicodeString& path);
// Removes the empty folder "path". Returns S_OK, E_INVALIDARG for an empty
// path, or a failure code from errno with the reason recorded (a folder that
// still holds entries gives the code of ENOTEMPTY).
QOR_PLATFORM_EXPORT HRESULT QORRemoveFolder(const QORUnicodeString& path);

// ---- Process exit ----------------------------------------------------------

typedef int (*QORExitCallback)(int);
// Runs "callback(argument)" at normal process exit (exit() or the return
// from main, not _exit() or a crash); callbacks run last registered first,
// before any static object constructed before the latest call is destroyed.
// Returns S_OK, E_INVALIDARG for a null callback, or E_OUTOFMEMORY.
QOR_PLATFORM_EXPORT HRESULT QORCallOnExit(QORExitCallback callback, int argument);

// Prints "message", the file and the line on standard error and aborts.
[[noreturn]] QOR_PLATFORM_EXPORT void QORFatalError(const char* message, const char* file,
                                                    int line);
