// The batch task: LaunchBatchTask, and the helpers that every batch start
// and the task's failure use.
#include "QORTyxBatchTask.h"

#include <string>

#include "QORKVDXImportEventWatcher.h"
#include "QORTyxHelper.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

// ---- Helpers -------------------------------------------------------------------

bool IsBatchWindowRequested() {
  static const bool requested = QORGetEnv("TYX_BATCH_WINDOW") != nullptr;
  return requested;
}

QORUnicodeString QORTyxBatchSiteId() {
  const char* site = QORGetEnv("TYX_SITE_ID");
  return QORUnicodeString(site ? site : "OrvaneFakeInternalContext");
}

HRESULT ReadReturnMessage(QORUnicodeString path, QORUnicodeString& text) {
  unsigned int file = 0;
  if (FAILED(QORFOpen(path, "r", file))) {
    text = "";
    return E_FAIL;
  }
  std::string joined;
  std::string line;
  bool inLine = false;
  char buffer[1024];
  while (QORFGets(buffer, sizeof buffer - 1, file) == 0) {
    line += buffer;
    inLine = true;
    // A line longer than the buffer comes in pieces: it ends at its line feed.
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      joined += " " + line;
      line.clear();
      inLine = false;
    }
  }
  if (inLine) joined += " " + line;  // a last line without a line feed
  QORFClose(file);
  text = joined.c_str();
  return text.IsEmpty() ? E_FAIL : S_OK;
}

// ---- The task ------------------------------------------------------------------

HRESULT QORTyxHelper::LaunchBatchTask(QORBatClientMonitor* monitor, QORUnicodeString& message) {
  if (!monitor || _usReportName.IsEmpty() || !_sServerUuid || _uXMLParameterPath.IsEmpty())
    return E_FAIL;
  int flag = 0;
  QORKVDXImportEventWatcher watcher(&flag, false);

  char uuid[QOR_BATCH_UUID_SIZE] = {0};
  HRESULT hr = monitor->StartBatch(_uXMLParameterPath, uuid, nullptr, QORBatchTypeTask, nullptr, -1,
                                   _sServerUuid, IsBatchWindowRequested() ? 0 : 1);
  if (FAILED(hr)) return hr;
  uuid[QOR_BATCH_UUID_SIZE - 1] = '\0';
  watcher.SetBatchUuid(uuid);

  // The only wait: the watcher sets the flag when the end notification came.
  hr = monitor->WaitOnMessage(&flag, -1, 0);
  if (FAILED(hr)) return hr;
  if (watcher.GetReturnCode() == 0) return hr;

  // The task failed (99: no return code came). Its message, when it left
  // one, lies beside the report.
  MVQSysPath report(_usReportName);
  MVQSysPath messageFile;
  if (SUCCEEDED(report.GetParent(messageFile)) &&
      SUCCEEDED(messageFile.Append("\\KVGReturnMessage.txt")) && messageFile.Exists())
    ReadReturnMessage(messageFile.GetString(), message);
  QORUnicodeString said = message;
  said.Strip(QORStripBoth, U' ');
  QORFailureReasons::Record(QorFailureLibrary, E_FAIL,
                            "the import task ended with return code " +
                                std::to_string(watcher.GetReturnCode()) +
                                (said.IsEmpty() ? std::string(" and left no message")
                                                : ": " + said.ToUTF8()) +
                                " (report: " + _usReportName.ToUTF8() + ")");
  return E_FAIL;
}
