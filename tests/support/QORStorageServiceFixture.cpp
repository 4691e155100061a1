#include "QORStorageServiceFixture.h"

#include "http/QORServiceCredentials.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QORTestStores.h"

extern char** environ;
#include "process/QORProcess.h"
#include "system/QORFailureReasons.h"

namespace {

const int kStartTimeoutMs = 15000;
const int kStopTimeoutMs = 5000;

// Reads one line from "fd" within "timeoutMs".
bool ReadLine(int fd, int timeoutMs, std::string& line) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// Waits for the child "pid" to end within "timeoutMs"; true when it did.
bool WaitForExit(pid_t pid, int timeoutMs, int& status) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    close(pidfd);
  }
  pid_t done = waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0);
  return done == pid;
}

// Adds "entry" to the front of the ':'-separated list of QOR_HTTP_CREDENTIALS,
// or takes it out of it. False when there was nothing to do (adding an entry
// that the list has already).
bool ChangeCredentialsSetting(const std::string& entry, bool add) {
  const char* value = getenv("QOR_HTTP_CREDENTIALS");
  std::string list = value ? value : "";
  std::string kept;
  bool had = false;
  for (size_t at = 0; at <= list.size();) {
    size_t end = std::min(list.find(':', at), list.size());
    std::string item = list.substr(at, end - at);
    had = had || item == entry;
    if (!item.empty() && item != entry) kept += (kept.empty() ? "" : ":") + item;
    at = end + 1;
  }
  if (add && had) return false;
  if (add) kept = entry + (kept.empty() ? "" : ":") + kept;
  if (kept.empty()) {
    unsetenv("QOR_HTTP_CREDENTIALS");
  } else {
    setenv("QOR_HTTP_CREDENTIALS", kept.c_str(), 1);
  }
  return true;
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

QORStorageServiceFixture::QORStorageServiceFixture(std::vector<std::string> options)
    : _store(QORTestStoreName(_dir)),
      _files(_dir.File("files")),
      _log(_dir.File("service.log")),
      _options(std::move(options)) {
  Start();
}

QORStorageServiceFixture::~QORStorageServiceFixture() {
  Stop();
  if (!_credentials.empty()) ChangeCredentialsSetting(_credentials, false);
  // The keys that services over a store on a server kept for their URLs.
  for (const std::string& path : _keyFiles) unlink(path.c_str());
}

bool QORStorageServiceFixture::Start() {
  _url.clear();
  _error.clear();
  std::string exe = QORBinaryDir() + "/qor-storage-service";
  std::vector<std::string> args = {"--port", "0", "--store", _store, "--files", _files};
  args.insert(args.end(), _options.begin(), _options.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    _error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  QORProcessOptions options;
  options.stdoutFd = out[1];
  options.stderrFd = open(_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  QORProcess process;
  HRESULT hr = QORStartProcess(exe, args, options, process);
  close(out[1]);
  if (options.stderrFd >= 0) close(options.stderrFd);
  if (FAILED(hr)) {
    close(out[0]);
    _pid = -1;
    QORFailureReason why;
    QORFailureReasons::GetLast(QorFailureProcess, why);
    _error = why.text;
    return false;
  }
  _pid = process.pid;
  _stdout = out[0];
  std::string line;
  if (!ReadLine(_stdout, kStartTimeoutMs, line) ||
      (line.compare(0, 7, "http://") != 0 && line.compare(0, 8, "https://") != 0)) {
    _error = "the service gave no URL; its log:\n" + Log();
    Reap(true);
    return false;
  }
  _url = line;
  // Then "store:", "files:" and "login:", printed with it.
  _loginUrl.clear();
  _keyFile.clear();
  while (_loginUrl.empty() && ReadLine(_stdout, kStartTimeoutMs, line)) {
    if (line.compare(0, 7, "login: ") == 0) _loginUrl = line.substr(7);
    if (line.compare(0, 13, "credentials: ") == 0) {
      _keyFile = line.substr(13);
      _keyFiles.insert(_keyFile);
    }
  }
  // Once; a fixture over another's store leaves the entry to that one.
  if (!_credentialsChecked) {
    _credentialsChecked = true;
    std::string folder = QORServiceFolder(_store);
    if (ChangeCredentialsSetting(folder, true)) _credentials = folder;
  }
  return true;
}

int QORStorageServiceFixture::Reap(bool kill) {
  int result = -1;
  if (_pid > 0) {
    int status = 0;
    ::kill(_pid, kill ? SIGKILL : SIGTERM);
    if (!WaitForExit(_pid, kStopTimeoutMs, status)) {
      ::kill(_pid, SIGKILL);
      waitpid(_pid, &status, 0);
    } else if (!kill && WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    }
    _pid = -1;
  }
  if (_stdout >= 0) close(_stdout);
  _stdout = -1;
  _url.clear();
  return result;
}

int QORStorageServiceFixture::Stop() { return Reap(false); }

void QORStorageServiceFixture::Kill() { Reap(true); }

bool QORStorageServiceFixture::Restart() {
  Stop();
  return Start();
}

bool QORStorageServiceFixture::Restart(std::vector<std::string> options) {
  _options = std::move(options);
  return Restart();
}

int QORStorageServiceFixture::Port() const {
  size_t colon = _url.rfind(':');
  return colon == std::string::npos ? 0 : atoi(_url.c_str() + colon + 1);
}

std::string QORStorageServiceFixture::Log() const { return QORReadFile(_log); }

QORScopedCredentials::QORScopedCredentials(const std::string& url, const std::string& key) {
  std::string list = _dir.Write("credentials", url + " " + key + "\n");
  if (const char* others = getenv("QOR_HTTP_CREDENTIALS")) list += std::string(":") + others;
  _env.reset(new QORScopedEnv("QOR_HTTP_CREDENTIALS", list.c_str()));
}

std::string QORTestHttpAnswer::Header(const std::string& name) const {
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
    start = end + 2;
  }
  return std::string();
}

QORTestHttpAnswer QORTestHttp(const QORTestHttpRequest& request) {
  QORTestHttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  bool authorization = false;
  for (const std::string& h : request.headers) {
    headers = curl_slist_append(headers, h.c_str());
    authorization = authorization || strncasecmp(h.c_str(), "Authorization:", 14) == 0;
  }
  std::string key = authorization ? "" : QORFindServiceKey(request.url);
  if (!key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  // Keep curl from adding its own "Expect" and "Accept" lines.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.head);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.ok = rc == CURLE_OK;
  if (!answer.ok) answer.error = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}
