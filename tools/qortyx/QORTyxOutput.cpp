// What a command prints: its values, as "key: value" lines or kept for the
// JSON object, and the reason that main gives for a failure.
#include "QORTyxOutput.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "QORTyxCommand.h"
#include "system/QORFailureReasons.h"

namespace {

struct Output {
  bool json = false;
  int jsonFd = -1;
  FILE* out = nullptr;  // with --json or --quiet, the real standard output
  std::string command;
  std::vector<std::string> hostArgs;
  std::vector<std::string> arrayKeys;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  bool reasonKept = false;
  QORFailureReason reason;
};

Output& TheOutput() {
  static Output output;
  return output;
}

bool IsListKey(const std::string& key) {
  const std::vector<std::string>& keys = TheOutput().arrayKeys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The JSON spelling of a key: snake_case.
std::string JsonKey(std::string key) {
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

QORFailureReason LibraryReason() {
  QORFailureReason reason;
  QORFailureReasons::GetFirst(reason);
  return reason;
}

QORFailureReason Reason() { return TheOutput().reasonKept ? TheOutput().reason : LibraryReason(); }

}  // namespace

void QORTyxPrintValue(const char* key, const std::string& text, nlohmann::ordered_json value) {
  Output& output = TheOutput();
  if (!output.json) {
    fprintf(QORTyxOut(), "%s: %s\n", key, text.c_str());
    fflush(QORTyxOut());
    return;
  }
  std::string name = JsonKey(key);
  if (IsListKey(key))
    output.values[name].push_back(std::move(value));
  else
    output.values[name] = std::move(value);
}

void QORTyxPrintValue(const char* key, const std::string& text) {
  QORTyxPrintValue(key, text, nlohmann::ordered_json(text));
}

bool QORTyxJsonOutput() { return TheOutput().json; }

void QORTyxArrayKeys(std::initializer_list<const char*> keys) {
  Output& output = TheOutput();
  for (const char* key : keys) {
    output.arrayKeys.push_back(key);
    if (output.json) output.values[JsonKey(key)] = nlohmann::ordered_json::array();
  }
}

void QORTyxNote(const std::string& text) {
  fflush(stdout);
  fflush(QORTyxOut());
  fprintf(stderr, "qortyx: %s: %s\n", TheOutput().command.c_str(), text.c_str());
  fflush(stderr);
}

void QORTyxKeepReason() {
  TheOutput().reason = LibraryReason();
  TheOutput().reasonKept = true;
}

void QORTyxSetReason(const std::string& reason, HRESULT code) {
  TheOutput().reasonKept = true;
  TheOutput().reason.text = reason;
  TheOutput().reason.code = code;
}

std::string QORTyxReason() { return Reason().text; }

HRESULT QORTyxReasonCode() { return Reason().code; }

std::string QORTyxCodeName(HRESULT hr) {
  const char* name = QORResultName(hr);
  return *name ? name : QORTyxCodeText(hr);
}

std::string QORTyxCodeText(HRESULT hr) {
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  return hex;
}

namespace {

QORTyxExitStatus KindOf(HRESULT hr) {
  switch (hr) {
    case QOR_E_PLM_NOT_FOUND:
    case QOR_E_MPG_NOT_MAPPED:
      return kQortyxExitNotFound;
    case QOR_E_HTTP_CONNECT:
    case QOR_E_HTTP_TIMEOUT:
    case QOR_E_HTTP_TRANSFER:
    case QOR_E_STORE_UNAVAILABLE:
      return kQortyxExitNetwork;
    case QOR_E_HTTP_TLS:
      return kQortyxExitTrust;
    case QOR_E_STORE_BUSY:
      return kQortyxExitStoreBusy;
    default:
      return kQortyxExitFailure;
  }
}

}  // namespace

int QORTyxExitStatusOf(HRESULT hr, HRESULT reasonCode) {
  if (SUCCEEDED(hr)) return kQortyxExitOk;
  // A file that is not there counts when the command fails with its code
  // (a metadata file, an object show does not find), not when a step
  // failed for it (a program that cannot be started).
  if (hr == E_FILE_NOT_FOUND) return kQortyxExitNotFound;
  QORTyxExitStatus kind = KindOf(hr);
  return kind != kQortyxExitFailure ? kind : KindOf(reasonCode);
}

void QORTyxSetCommandName(const std::string& name) { TheOutput().command = name; }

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

void QORTyxSetHostArguments(std::vector<std::string> args) {
  TheOutput().hostArgs = std::move(args);
}

nlohmann::ordered_json& QORTyxJsonValues() { return TheOutput().values; }

std::string QORTyxJsonText(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FILE* QORTyxOut() {
  FILE* out = TheOutput().out;
  return out ? out : stdout;
}

void QORTyxSetResultOutput(int fd) { TheOutput().out = fdopen(fd, "w"); }
