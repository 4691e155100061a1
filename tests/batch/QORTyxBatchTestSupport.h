// Doubles and access for the batch package import tests: a scripted client
// monitor, a recording batch description, the helper's private operations,
// and trace capture as lines.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"
#include "batch/QORBatClientMonitor.h"

// The lines of a captured trace.
inline std::vector<std::string> QORTraceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A batch notification sent by the scripted monitor during a wait.
struct QORFakeNotice {
  std::string uuid;
  bool end;  // end of batch, else another step
};

// A client monitor that answers from a script and records each call.
class QORFakeMonitor : public QORBatClientMonitor {
 public:
  struct Start {
    std::string parameterFile;
    QORBatchType type;
    std::string serverUuid;  // "(null)" for none
    int noWindow;
  };

  HRESULT initHr = S_OK;
  HRESULT startHr = S_OK;
  std::map<int, std::string> uuidForType = {{QORBatchTypeServer, "SERVER1"},
                                            {QORBatchTypeTask, "TASK1"}};
  std::map<std::string, QORBatchStatus> statuses;  // unknown: E_INVALIDARG
  std::map<std::string, int> codes;                // unknown: E_FAIL (not ended)
  // Status answers that change in order for one batch (then "statuses").
  std::map<std::string, std::vector<QORBatchStatus>> statusSequence;
  std::vector<QORFakeNotice> script;  // delivered by WaitOnMessage
  HRESULT waitHr = S_OK;
  HRESULT killHr = S_OK;

  std::vector<std::string> calls;
  std::vector<Start> starts;
  std::vector<int> flagAfterEachNotice;
  std::vector<std::string> noticeAddresses;  // as the watcher traces them ("%x")

  HRESULT InitializeMonitoring(void*) override {
    calls.push_back("InitializeMonitoring");
    return initHr;
  }
  HRESULT StartBatch(const QORUnicodeString& parameterFile, char* uuid, void*, QORBatchType type,
                     void*, int, const char* serverUuid, int noWindow) override {
    calls.push_back("StartBatch");
    starts.push_back({parameterFile.ToUTF8(), type, serverUuid ? serverUuid : "(null)", noWindow});
    if (FAILED(startHr)) return startHr;
    snprintf(uuid, QOR_BATCH_UUID_SIZE, "%s", uuidForType[type].c_str());
    return startHr;
  }
  HRESULT GetBatchStatus(const char* uuid, QORBatchStatus& status) override {
    calls.push_back(std::string("GetBatchStatus ") + uuid);
    auto seq = statusSequence.find(uuid);
    if (seq != statusSequence.end() && !seq->second.empty()) {
      status = seq->second.front();
      seq->second.erase(seq->second.begin());
      return S_OK;
    }
    auto it = statuses.find(uuid);
    if (it == statuses.end()) return E_INVALIDARG;
    status = it->second;
    return S_OK;
  }
  HRESULT GetBatchReturnCode(const char* uuid, int& code) override {
    calls.push_back(std::string("GetBatchReturnCode ") + uuid);
    auto it = codes.find(uuid);
    if (it == codes.end()) return E_FAIL;
    code = it->second;
    return S_OK;
  }
  // Delivers the script until the flag is set; a real monitor would wait on
  // for more, the double reports that nothing more can come.
  HRESULT WaitOnMessage(int* flag, int timeout, int mode) override {
    calls.push_back("WaitOnMessage flag=" + std::to_string(*flag) + " " + std::to_string(timeout) +
                    " " + std::to_string(mode));
    if (FAILED(waitHr)) return waitHr;
    for (const QORFakeNotice& notice : script) {
      if (*flag) break;
      QORBatchNotification* n =
          notice.end
              ? static_cast<QORBatchNotification*>(new QORBatchEndNotifWNZ(notice.uuid.c_str()))
              : new QORBatchOtherStepsNotif(notice.uuid.c_str());
      char address[32];
      snprintf(
          address, sizeof address, "%x",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(static_cast<QORNotification*>(n))));
      noticeAddresses.push_back(address);
      GetBatchPublisherWNZ()->Dispatch(n);
      n->Release();
      flagAfterEachNotice.push_back(*flag);
    }
    return *flag ? waitHr : QOR_E_BATCH_NOTHING;
  }
  HRESULT KillBatch(const char* uuid, int mode) override {
    calls.push_back(std::string("KillBatch ") + uuid + " " + std::to_string(mode));
    return killHr;
  }
};

// What the recording batch descriptions were asked, across instances.
struct QORFakeBatchLog {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> parameters;  // key, first value
  std::vector<std::string> filled;                              // paths given out
  int live = 0;
  std::map<std::string, HRESULT> failKeys;
  HRESULT fillHr = S_OK;
  std::string reportName = "/nonexistent/report/KVDXImportExportBatch.report";
  std::string folder;  // where FillXmlFile "writes" (paths only)
};

class QORFakeBatch : public QORPLMBatch {
 public:
  QORFakeBatch(const QORString& name, QORFakeBatchLog& log) : QORPLMBatch(name), _log(log) {
    _log.names.push_back(name.str());
    ++_log.live;
  }
  ~QORFakeBatch() override { --_log.live; }
  HRESULT SetApplicativeParameters(const QORString& key,
                                   const QORListValQORUnicodeString& values) override {
    _log.parameters.push_back({key.str(), values.Size() ? values[1].ToUTF8() : ""});
    auto it = _log.failKeys.find(key.str());
    return it == _log.failKeys.end() ? S_OK : it->second;
  }
  HRESULT FillXmlFile(const QORUnicodeString&, QORUnicodeString& path) override {
    if (FAILED(_log.fillHr)) return _log.fillHr;
    path = (_log.folder + "/params-" + std::to_string(_log.filled.size() + 1) + ".xml").c_str();
    _log.filled.push_back(path.ToUTF8());
    return S_OK;
  }
  HRESULT GetReportName(QORUnicodeString& path) override {
    path = _log.reportName.c_str();
    return S_OK;
  }

 private:
  QORFakeBatchLog& _log;
};

// Puts the doubles in place for a test and the real services back after it,
// with the batch state of a fresh process before and after, so that the
// exit-time Cleanup finds nothing of the doubles.
class QORBatchDoublesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORTyxHelperTestAccess::ResetStatics();
    _batches.folder = _dir.path();
    QORBatClientMonitor::SetTheClientMonitor(&_monitor);
    QORPLMBatch::SetFactory(
        [this](const QORString& name) { return new QORFakeBatch(name, _batches); });
  }
  void TearDown() override {
    QORTyxHelperTestAccess::ResetStatics();
    QORBatClientMonitor::SetTheClientMonitor(nullptr);
    QORPLMBatch::SetFactory({});
  }

  QORTempDir _dir;
  QORFakeMonitor _monitor;
  QORFakeBatchLog _batches;
};
