// The worker of a list import: one helper, one part at a time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "QORTyxImportList.h"
#include "QORTyxOutput.h"

namespace {

const int kResults = 3;

// Looks "importId" up. Returns S_OK with "object" set when the store holds
// it, S_FALSE when it does not, or the lookup's failure code.
HRESULT FindImported(QORTyxHelper& helper, const std::string& importId, std::string& object) {
  QORUnicodeString answer;
  HRESULT hr = helper.FindDuvraObject(QORUnicodeString(importId), answer);
  if (FAILED(hr)) return hr;
  nlohmann::json found = nlohmann::json::parse(answer.ToUTF8(), nullptr, false);
  if (!found.is_object() || !found.contains("results") || !found["results"].is_array())
    return S_FALSE;
  for (const nlohmann::json& entry : found["results"]) {
    if (!entry.is_object() || entry.value("importid", "") != importId) continue;
    std::string id = entry.value("id", "");
    if (!id.empty()) {
      object = id;
      return S_OK;
    }
  }
  return S_FALSE;
}

std::string Reason() {
  QORUnicodeString reason;
  return QORTyxHelper::GetLastFailureReason(reason) == S_OK ? reason.ToUTF8() : std::string();
}

nlohmann::ordered_json Outcome(const nlohmann::json& task, const char* status, HRESULT hr) {
  nlohmann::ordered_json outcome;
  outcome["index"] = task.value("index", -1);
  outcome["status"] = status;
  char result[16];
  snprintf(result, sizeof result, "0x%08X", static_cast<unsigned>(hr));
  outcome["result"] = result;
  outcome["result_name"] = QORTyxCodeName(hr);
  return outcome;
}

nlohmann::ordered_json ImportOne(QORTyxHelper& helper, const nlohmann::json& task) {
  const std::string importId = task.value("import_id", "");
  std::string object;
  HRESULT found = FindImported(helper, importId, object);
  if (found == S_OK) {
    nlohmann::ordered_json outcome = Outcome(task, "skipped", S_OK);
    outcome["object"] = object;
    return outcome;
  }
  if (FAILED(found)) {
    nlohmann::ordered_json outcome = Outcome(task, "failed", found);
    outcome["reason"] = "the lookup before the import failed: " + Reason();
    return outcome;
  }
  auto text = [&](const char* key) { return QORUnicodeString(task.value(key, "")); };
  QORUnicodeString objectId;
  HRESULT hr = helper.ImportIntoDuvra(text("import_id"), text("description"), text("title"),
                                      text("part"), text("hvl"), text("step"), text("vkz"),
                                      text("metadata"), objectId);
  if (SUCCEEDED(hr)) {
    nlohmann::ordered_json outcome = Outcome(task, "imported", hr);
    outcome["object"] = objectId.ToUTF8();
    return outcome;
  }
  std::string reason = Reason();
  // Another run of the list may have imported it meanwhile: it is in the
  // store once, which is what was asked.
  if (FindImported(helper, importId, object) == S_OK) {
    nlohmann::ordered_json outcome = Outcome(task, "skipped", S_OK);
    outcome["object"] = object;
    outcome["note"] = "imported meanwhile by another run";
    return outcome;
  }
  nlohmann::ordered_json outcome = Outcome(task, "failed", hr);
  outcome["reason"] = reason;
  return outcome;
}

bool ReadLine(std::string& buffered, std::string& line) {
  for (;;) {
    size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

HRESULT QORTyxRunImportWorker() {
  QORTyxHelper helper;
  std::string buffered, line;
  while (ReadLine(buffered, line)) {
    nlohmann::json task = nlohmann::json::parse(line, nullptr, false);
    if (!task.is_object()) return E_INVALIDARG;
    if (!QORTyxWriteAll(kResults, QORTyxJsonText(ImportOne(helper, task)) + "\n")) return E_FAIL;
  }
  return S_OK;
}
