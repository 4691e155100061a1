// What a command prints: its values, as "key: value" lines or kept for the
// JSON object, and the reason that main gives for a failure.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "QORTyxOutput.h"
#include "system/QORFailureReasons.h"

namespace {

struct Output {
  bool json = false;
  int jsonFd = -1;
  std::vector<std::string> hostArgs;
  std::vector<std::string> arrayKeys = {"plmid", "opened", "loaded"};
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  bool reasonKept = false;
  std::string reason;
};

Output& TheOutput() {
  static Output output;
  return output;
}

bool IsListKey(const std::string& key) {
  const std::vector<std::string>& keys = TheOutput().arrayKeys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string LibraryReason() {
  QORUnicodeString reason;
  if (QORTyxHelper::GetLastFailureReason(reason) != S_OK) return std::string();
  return reason.ToUTF8();
}

}  // namespace

void QORTyxPrintValue(const char* key, const std::string& value) {
  Output& output = TheOutput();
  if (!output.json) {
    printf("%s: %s\n", key, value.c_str());
    fflush(stdout);
    return;
  }
  if (IsListKey(key))
    output.values[key].push_back(value);
  else
    output.values[key] = value;
}

bool QORTyxJsonOutput() { return TheOutput().json; }

void QORTyxArrayKeys(std::initializer_list<const char*> keys) {
  for (const char* key : keys) TheOutput().arrayKeys.push_back(key);
}

void QORTyxKeepReason() { QORTyxSetReason(LibraryReason()); }

void QORTyxSetReason(const std::string& reason) {
  TheOutput().reasonKept = true;
  TheOutput().reason = reason;
}

std::string QORTyxReason() {
  const Output& output = TheOutput();
  return output.reasonKept ? output.reason : LibraryReason();
}

std::string QORTyxCodeName(HRESULT hr) {
  const char* name = QORResultName(hr);
  if (*name) return name;
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  return hex;
}

void QORTyxSetJsonOutput(int fd) {
  TheOutput().json = fd >= 0;
  TheOutput().jsonFd = fd;
}

void QORTyxWriteJson(const nlohmann::ordered_json& object) {
  fflush(stdout);
  QORTyxWriteAll(TheOutput().jsonFd, QORTyxJsonText(object) + "\n");
}

bool QORTyxWriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const std::vector<std::string>& QORTyxHostArguments() { return TheOutput().hostArgs; }

void QORTyxSetHostArguments(std::vector<std::string> args) { TheOutput().hostArgs = std::move(args); }

nlohmann::ordered_json& QORTyxJsonValues() { return TheOutput().values; }

std::string QORTyxJsonText(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
