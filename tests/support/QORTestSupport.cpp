#include "QORTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/QORHttpClient.h"
#include "process/QORProcess.h"
#include "system/QORBinary.h"

std::string QORHex(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

QORTempDir::QORTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qortyx-test.XXXXXX";
  char* made = mkdtemp(&pattern[0]);
  if (!made) abort();
  _path = made;
}

QORTempDir::~QORTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(_path, ec);
}

std::string QORTempDir::File(const std::string& name) const { return _path + "/" + name; }

std::string QORTempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = File(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

std::string QORWriteFileLargerThanMemory(const QORTempDir& dir, const std::string& name) {
  uint64_t size = std::max<uint64_t>(300ull << 30, QORMachineMemoryBytes() + (1ull << 30));
  std::string path = dir.Write(name, "");
  return truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? path : std::string();
}

QORScopedEnv::QORScopedEnv(const char* name, const char* value) : _name(name) {
  const char* old = getenv(name);
  _had = old != nullptr;
  if (old) _old = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

QORScopedEnv::~QORScopedEnv() {
  if (_had) {
    setenv(_name.c_str(), _old.c_str(), 1);
  } else {
    unsetenv(_name.c_str());
  }
}

QOROnFirstBytesSent::QOROnFirstBytesSent(std::function<void()> action)
    : _action(std::move(action)) {
  QORHttpClient::SetDefaultProgressCallback(&QOROnFirstBytesSent::Progress, this);
}

QOROnFirstBytesSent::~QOROnFirstBytesSent() {
  QORHttpClient::SetDefaultProgressCallback(nullptr, nullptr);
}

void QOROnFirstBytesSent::Progress(void* context, uint64_t sent, uint64_t) {
  QOROnFirstBytesSent* self = static_cast<QOROnFirstBytesSent*>(context);
  if (sent == 0 || self->_ran) return;
  self->_ran = true;
  self->_action();
}

QORCaptureStdout::QORCaptureStdout() {
  fflush(stdout);
  char name[] = "/tmp/qortyx-stdout.XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) abort();
  _file = name;
  _saved = dup(1);
  dup2(fd, 1);
  close(fd);
}

QORCaptureStdout::~QORCaptureStdout() { Take(); }

std::string QORCaptureStdout::Take() {
  if (_done) return std::string();
  _done = true;
  fflush(stdout);
  dup2(_saved, 1);
  close(_saved);
  std::string text = QORReadFile(_file);
  unlink(_file.c_str());
  return text;
}

QORProgramResult QORRunProgram(const std::vector<std::string>& argv) {
  QORProgramResult result;
  if (argv.empty()) return result;
  QORTempDir dir;
  std::string outPath = dir.File("stdout"), errPath = dir.File("stderr");
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  QORProcessOptions options;
  options.stdoutPath = outPath;
  options.stderrFd = err;
  QORProcess process;
  HRESULT hr = QORStartProcess(argv[0], {argv.begin() + 1, argv.end()}, options, process);
  if (err >= 0) close(err);
  if (FAILED(hr)) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  result.out = QORReadFile(outPath);
  result.err = QORReadFile(errPath);
  return result;
}

QORProgramResult QORRunQortyx(std::vector<std::string> args) {
  args.insert(args.begin(), QORBinaryDir() + "/qortyx");
  return QORRunProgram(args);
}

std::string QORReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> QORFolderSnapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  DIR* d = opendir(folder.c_str());
  if (!d) return entries;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      entries[name] = "link -> " + std::filesystem::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      entries[name] = std::string("file ") + mode + " " + QORReadFile(path);
    } else {
      entries[name] = std::string(S_ISDIR(st.st_mode) ? "folder " : "other ") + mode;
    }
  }
  closedir(d);
  return entries;
}

std::string QORReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : text;
}

std::vector<pid_t> QORProcessesWithArguments(const std::vector<std::string>& texts) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = QORReadProcFile("/proc/" + name + "/cmdline");
    for (char& ch : cmdline)
      if (ch == '\0') ch = ' ';
    bool holds = !cmdline.empty();
    for (const std::string& text : texts) holds = holds && cmdline.find(text) != std::string::npos;
    if (holds) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  if (proc) closedir(proc);
  return pids;
}

std::string QORBinaryDir() { return QOR_TEST_BINARY_DIR; }
std::string QORHelperDir() { return QOR_TEST_HELPER_DIR; }
std::string QORSourceDir() { return QOR_TEST_SOURCE_DIR; }
