#include "QORBrowser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "process/QORProcess.h"
#include "system/QORFailureReasons.h"

namespace {

using json = nlohmann::json;

const long long kDeadlineMs = 60000;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// "Uncaught TypeError: ..." from an exception event.
std::string ExceptionText(const json& details) {
  std::string text = details.value("text", "exception");
  if (details.contains("exception") && details["exception"].contains("description"))
    text += " " + details["exception"]["description"].get<std::string>();
  return text + " (" + details.value("url", "") + ":" +
         std::to_string(details.value("lineNumber", 0)) + ")";
}

std::string ConsoleText(const json& params) {
  std::string text = "console." + params.value("type", "") + ":";
  if (params.contains("args"))
    for (const json& arg : params["args"])
      text += " " + (arg.contains("value") ? arg["value"].dump() : arg.value("description", ""));
  return text;
}

}  // namespace

std::string QORFindChromium() {
  const char* given = getenv("QOR_CHROMIUM");
  if (given && *given) return IsExecutable(given) ? given : "";
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/chromium";
    if (end > at && IsExecutable(candidate)) return candidate;
    at = end + 1;
  }
  return "";
}

QORBrowser::QORBrowser(int width, int height) {
  if (!Launch(width, height)) return;
  json result;
  if (!Call("Target.createTarget", {{"url", "about:blank"}}, result, false)) return;
  std::string target = result.value("targetId", "");
  if (!Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, result, false))
    return;
  std::string session = result.value("sessionId", "");
  _session = session;
  bool ok =
      Call("Page.enable", json::object(), result) &&
      Call("Runtime.enable", json::object(), result) &&
      Call("Log.enable", json::object(), result) &&
      Call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
           result);
  if (!ok) _session.clear();
}

bool QORBrowser::Launch(int width, int height) {
  std::string chromium = QORFindChromium();
  if (chromium.empty()) {
    _error = "no chromium: install Debian's chromium (./run test does), or name it in QOR_CHROMIUM";
    return false;
  }
  int toBrowser[2], fromBrowser[2];
  if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) {
    _error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  std::vector<std::string> args = {
      "--headless",
      "--disable-gpu",
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--hide-scrollbars",
      "--mute-audio",
      "--user-data-dir=" + _dir.File("profile"),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--remote-debugging-pipe"};
  // Chromium refuses to start as root with its sandbox; nobody else needs
  // it turned off.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");

  // The browser reads commands on descriptor 3 and writes on 4.
  int log =
      open(_dir.File("chromium.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  QORProcessOptions options;
  options.stdoutFd = options.stderrFd = log;
  options.handed = {{toBrowser[0], 3}, {fromBrowser[1], 4}};
  QORProcess process;
  HRESULT hr = QORStartProcess(chromium, args, options, process);
  if (log >= 0) close(log);
  close(toBrowser[0]);
  close(fromBrowser[1]);
  _toBrowser = toBrowser[1];
  _fromBrowser = fromBrowser[0];
  if (FAILED(hr)) {
    QORFailureReason why;
    QORFailureReasons::GetLast(QorFailureProcess, why);
    _error = why.text;
    return false;
  }
  _pid = process.pid;
  return true;
}

QORBrowser::~QORBrowser() {
  if (_pid > 0) {
    json result;
    if (_toBrowser >= 0 && Started()) Call("Browser.close", json::object(), result, false);
    if (_toBrowser >= 0) close(_toBrowser);
    _toBrowser = -1;
    // The browser ends once its command pipe closes; a stuck one is killed.
    int status = 0;
    long long deadline = NowMs() + 10000;
    while (waitpid(_pid, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
        break;
      }
      pollfd pipe{_fromBrowser, POLLIN, 0};
      if (poll(&pipe, 1, 100) > 0) {
        char sink[65536];
        if (read(_fromBrowser, sink, sizeof sink) <= 0) {
          // Closed: only the process's end is left to wait for.
          waitpid(_pid, &status, 0);
          break;
        }
      }
    }
  }
  if (_toBrowser >= 0) close(_toBrowser);
  if (_fromBrowser >= 0) close(_fromBrowser);
}

std::string QORBrowser::Log() const { return QORReadFile(_dir.File("chromium.log")); }

bool QORBrowser::Read(json& message, long long deadlineMs) {
  for (;;) {
    size_t end = _buffer.find('\0');
    if (end != std::string::npos) {
      message = json::parse(_buffer.substr(0, end), nullptr, false);
      _buffer.erase(0, end + 1);
      return !message.is_discarded();
    }
    long long left = deadlineMs - NowMs();
    if (left <= 0) {
      _error = "the browser did not answer in time";
      return false;
    }
    pollfd pipe{_fromBrowser, POLLIN, 0};
    int n = poll(&pipe, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char chunk[65536];
    ssize_t got = read(_fromBrowser, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      _error = "the browser closed its pipe; its log:\n" + Log();
      return false;
    }
    _buffer.append(chunk, static_cast<size_t>(got));
  }
}

bool QORBrowser::Call(const std::string& method, const json& params, json& result, bool toPage) {
  if (_toBrowser < 0) return false;
  int id = _nextId++;
  json command = {{"id", id}, {"method", method}, {"params", params}};
  if (toPage) command["sessionId"] = _session;
  std::string text = command.dump() + std::string(1, '\0');
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = write(_toBrowser, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      _error = "cannot write to the browser: " + std::string(strerror(errno));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  long long deadline = NowMs() + kDeadlineMs;
  json message;
  while (Read(message, deadline)) {
    if (!message.contains("id")) {
      HandleEvent(message);
      continue;
    }
    if (message["id"] != id) continue;
    if (message.contains("error")) {
      _error = method + ": " + message["error"].dump();
      return false;
    }
    result = message.value("result", json::object());
    return true;
  }
  return false;
}

void QORBrowser::HandleEvent(const json& message) {
  std::string method = message.value("method", "");
  const json params = message.value("params", json::object());
  if (method == "Page.loadEventFired") {
    _loaded = true;
  } else if (method == "Runtime.exceptionThrown") {
    _problems.push_back(ExceptionText(params.value("exceptionDetails", json::object())));
  } else if (method == "Runtime.consoleAPICalled") {
    std::string type = params.value("type", "");
    if (type == "error" || type == "assert") _problems.push_back(ConsoleText(params));
  } else if (method == "Log.entryAdded") {
    const json entry = params.value("entry", json::object());
    if (entry.value("level", "") == "error")
      _problems.push_back(entry.value("source", "") + ": " + entry.value("text", "") + " (" +
                          entry.value("url", "") + ")");
  } else if (method == "Browser.downloadWillBegin") {
    _downloadsBegun.emplace_back(params.value("guid", ""), params.value("suggestedFilename", ""));
  } else if (method == "Browser.downloadProgress") {
    std::string state = params.value("state", "");
    if (state == "completed" || state == "canceled") {
      std::string name;
      for (const auto& begun : _downloadsBegun)
        if (begun.first == params.value("guid", "")) name = begun.second;
      _downloadsEnded.push_back(state == "completed" ? name : "");
    }
  } else if (method == "Page.javascriptDialogOpening") {
    _dialogs.push_back(params.value("message", ""));
    int id = _nextId++;
    json dismiss = {{"id", id},
                    {"method", "Page.handleJavaScriptDialog"},
                    {"params", {{"accept", false}}},
                    {"sessionId", _session}};
    std::string text = dismiss.dump() + std::string(1, '\0');
    if (write(_toBrowser, text.data(), text.size()) < 0) _error = "cannot dismiss a dialog";
  }
}

bool QORBrowser::Open(const std::string& url) {
  if (!Started()) return false;
  _problems.clear();
  _dialogs.clear();
  _loaded = false;
  json result;
  if (!Call("Page.navigate", {{"url", url}}, result)) return false;
  if (result.contains("errorText")) {
    _error = "cannot open " + url + ": " + result["errorText"].get<std::string>();
    return false;
  }
  long long deadline = NowMs() + kDeadlineMs;
  json message;
  while (!_loaded) {
    if (!Read(message, deadline)) return false;
    if (!message.contains("id")) HandleEvent(message);
  }
  return true;
}

bool QORBrowser::Follow(const std::string& element) {
  _loaded = false;
  _problems.clear();
  _dialogs.clear();
  json clicked;
  if (!Evaluate(
          "(() => { const e = " + element + "; if (!e) return false; e.click(); return true; })()",
          clicked))
    return false;
  if (clicked != true) {
    _error = "no element to click: " + element;
    return false;
  }
  long long deadline = NowMs() + kDeadlineMs;
  json message;
  while (!_loaded) {
    if (!Read(message, deadline)) return false;
    if (!message.contains("id")) HandleEvent(message);
  }
  return true;
}

bool QORBrowser::Evaluate(const std::string& expression, json& value) {
  json result;
  if (!Call("Runtime.evaluate",
            {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, result))
    return false;
  if (result.contains("exceptionDetails")) {
    _error = "the expression threw: " + ExceptionText(result["exceptionDetails"]);
    return false;
  }
  value = result.contains("result") ? result["result"].value("value", json()) : json();
  return true;
}

namespace {

// The bytes of a base64 text (the screenshot's "data").
std::string Base64Decode(const std::string& text) {
  std::string out;
  int bits = 0;
  unsigned value = 0;  // only its low 14 bits are ever pending
  for (char c : text) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (d < 0) continue;
    value = ((value << 6) | static_cast<unsigned>(d)) & 0x3FFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

bool QORBrowser::Screenshot(std::string& png, bool wholePage) {
  json result;
  if (!Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", wholePage}},
            result))
    return false;
  png = Base64Decode(result.value("data", ""));
  return !png.empty();
}

bool QORBrowser::Screenshot(std::string& png, double x, double y, double width, double height) {
  json result;
  json clip = {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", 1}};
  if (!Call("Page.captureScreenshot", {{"format", "png"}, {"clip", clip}}, result)) return false;
  png = Base64Decode(result.value("data", ""));
  return !png.empty();
}

bool QORBrowser::Throttle(double latencyMs, double bytesPerSecond) {
  json result;
  return Call("Network.enable", json::object(), result) &&
         Call("Network.emulateNetworkConditions",
              {{"offline", false},
               {"latency", latencyMs},
               {"downloadThroughput", bytesPerSecond},
               {"uploadThroughput", bytesPerSecond}},
              result);
}

namespace {

struct Key {
  const char* key;
  const char* code;
  int keyCode;  // Windows' virtual key code, which the page sees as keyCode
};

const Key kKeys[] = {
    {"Tab", "Tab", 9},
    {"Home", "Home", 36},
    {"ArrowLeft", "ArrowLeft", 37},
    {"ArrowUp", "ArrowUp", 38},
    {"ArrowRight", "ArrowRight", 39},
    {"ArrowDown", "ArrowDown", 40},
    {"+", "Equal", 187},
    {"=", "Equal", 187},
    {"-", "Minus", 189},
};

}  // namespace

bool QORBrowser::Press(const std::string& key) {
  json down = {{"type", "rawKeyDown"}, {"key", key}};
  for (const Key& k : kKeys)
    if (key == k.key) {
      down["code"] = k.code;
      down["windowsVirtualKeyCode"] = k.keyCode;
    }
  bool printable = key.size() == 1;
  if (printable) {
    down["type"] = "keyDown";
    down["text"] = key;
  }
  json up = down;
  up["type"] = "keyUp";
  up.erase("text");
  json result;
  return Call("Input.dispatchKeyEvent", down, result) && Call("Input.dispatchKeyEvent", up, result);
}

bool QORBrowser::AllowDownloads(const std::string& folder) {
  json result;
  return Call("Browser.setDownloadBehavior",
              {{"behavior", "allow"}, {"downloadPath", folder}, {"eventsEnabled", true}}, result,
              false);
}

bool QORBrowser::WaitForDownload(std::string& name) {
  long long deadline = NowMs() + kDeadlineMs;
  json message;
  while (_downloadsEnded.empty()) {
    if (!Read(message, deadline)) return false;
    if (!message.contains("id")) HandleEvent(message);
  }
  name = _downloadsEnded.front();
  _downloadsEnded.erase(_downloadsEnded.begin());
  if (name.empty()) _error = "the download was cancelled";
  return !name.empty();
}
