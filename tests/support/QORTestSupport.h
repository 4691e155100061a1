// Shared test fixtures: temporary folders, environment overrides, captured
// standard output, paths of the built executables.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "system/QORMemory.h"
#include "system/QORTypes.h"

// Formats a result code as 0x%08X, for readable assertion messages.
std::string QORHex(HRESULT hr);
#define EXPECT_HR(expected, actual) EXPECT_EQ(QORHex(expected), QORHex(actual))
#define ASSERT_HR(expected, actual) ASSERT_EQ(QORHex(expected), QORHex(actual))

// A fresh temporary folder, removed with everything in it at destruction.
class QORTempDir {
 public:
  QORTempDir();
  ~QORTempDir();
  const std::string& path() const { return _path; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Writes "content" to the file "name" (folders created) and gives its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string _path;
};

// Writes "name" in "dir" as a sparse file larger than this machine's memory
// (300 GiB, or 1 GiB more than the memory of a machine that has more), which
// no body or buffer can hold whole. Gives its path, "" when it cannot be made.
std::string QORWriteFileLargerThanMemory(const QORTempDir& dir, const std::string& name);

// Sets (or, with null, unsets) an environment variable for the scope.
class QORScopedEnv {
 public:
  QORScopedEnv(const char* name, const char* value);
  ~QORScopedEnv();

 private:
  std::string _name;
  bool _had;
  std::string _old;
};

// Captures what the process writes to standard output (file descriptor 1)
// between construction and Take().
class QORCaptureStdout {
 public:
  QORCaptureStdout();
  ~QORCaptureStdout();
  // Stops capturing and gives what was written.
  std::string Take();

 private:
  int _saved = -1;
  std::string _file;
  bool _done = false;
};

// Makes the platform's copies of texts fail for the scope, as when no memory
// is left.
class QORNoMemoryForTexts : public QORMemoryBackend {
 public:
  QORNoMemoryForTexts() : _replaced(QORMemory::SetBackendForTests(this)) {}
  ~QORNoMemoryForTexts() override { QORMemory::SetBackendForTests(_replaced); }
  char* DuplicateText(const char*) override { return nullptr; }

 private:
  QORMemoryBackend* _replaced;
};

// Runs "action" once, on the sending thread, as soon as the first bytes of
// a request body have gone out of a client that has no progress callback of
// its own (it is the default progress callback for the scope): a hook
// between the pieces of a body that is read as it is sent.
class QOROnFirstBytesSent {
 public:
  explicit QOROnFirstBytesSent(std::function<void()> action);
  ~QOROnFirstBytesSent();
  QOROnFirstBytesSent(const QOROnFirstBytesSent&) = delete;
  QOROnFirstBytesSent& operator=(const QOROnFirstBytesSent&) = delete;
  bool Ran() const { return _ran; }

 private:
  static void Progress(void* context, uint64_t sent, uint64_t total);
  std::function<void()> _action;
  bool _ran = false;
};

// What a program run to its end left behind.
struct QORProgramResult {
  int exitStatus = -1;  // the exit code, or -1 when it did not exit normally
  std::string out;      // standard output
  std::string err;      // standard error
};
// Runs argv[0] (a path) with the arguments that follow, in this process's
// environment, and waits for its end.
QORProgramResult QORRunProgram(const std::vector<std::string>& argv);
// QORRunProgram of the build's qortyx with "args".
QORProgramResult QORRunQortyx(std::vector<std::string> args);

std::string QORReadFile(const std::string& path);
// What a folder holds, entry by entry (not entering subfolders): each name
// with its kind and permission bits, and a file's bytes or a link's target,
// as in "file 0644 bytes" or "link -> target". Two snapshots compare equal
// when the folders hold the same entries with the same modes and bytes.
std::map<std::string, std::string> QORFolderSnapshot(const std::string& folder);
// The whole of a file under /proc, "" when it cannot be read. Read with
// read(2): a process may end while it is being read, and the stream library
// throws on that read error.
std::string QORReadProcFile(const std::string& path);
// The running processes whose command line (its arguments joined by spaces)
// holds each of "texts".
std::vector<pid_t> QORProcessesWithArguments(const std::vector<std::string>& texts);
// The folder of the built programs (qortyx, qor-storage-service, ...).
std::string QORBinaryDir();
// The folder of the built programs that only the platform starts (CertUtil,
// QORBatchServer): libexec/qortyx/ of the build tree.
std::string QORHelperDir();
// The source tree's root.
std::string QORSourceDir();
