// What the batch tests share: a fresh QOR_HOME and store, the real monitor
// and server, a subscriber that records every batch notification, and a
// check that no child process is left.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QORTestSupport.h"
#include "batch/QORBatClientMonitor.h"

struct QORSeenNotification {
  std::string kind;  // "end" or "step"
  std::string uuid;
  QORBatchStatus status;  // as GetBatchStatus answered in the handler
  int rc;                 // as GetBatchReturnCode answered (-1 when it failed)
  bool operator==(const QORSeenNotification& o) const {
    return kind == o.kind && uuid == o.uuid && status == o.status && rc == o.rc;
  }
};

inline std::ostream& operator<<(std::ostream& os, const QORSeenNotification& n) {
  return os << "{" << n.kind << " " << n.uuid << " status " << n.status << " rc " << n.rc << "}";
}

// Records notifications; sets "flag" once "until" holds for one.
class QORBatchRecorder : public QORBaseUnknown {
 public:
  QORBatchRecorder() {
    AddCallback(this, GetBatchPublisherWNZ(), QORBatchEndNotifWNZ::ClassName(),
                &QORBatchRecorder::OnEnd, nullptr);
    AddCallback(this, GetBatchPublisherWNZ(), QORBatchOtherStepsNotif::ClassName(),
                &QORBatchRecorder::OnStep, nullptr);
  }
  ~QORBatchRecorder() override { RemoveSubscriberCallbacks(this, nullptr); }

  std::vector<QORSeenNotification> seen;
  std::function<bool(const QORSeenNotification&)> until;
  int flag = 0;

 private:
  void Record(const char* kind, QORNotification* n) {
    auto* batch = static_cast<QORBatchNotification*>(n);
    QORSeenNotification s{kind, batch->GetBatchUuid(), 999, -1};
    QORBatClientMonitorWNZ* monitor = QORBatClientMonitorWNZ::GetTheClientMonitorWNZ();
    monitor->GetBatchStatus(s.uuid.c_str(), s.status);
    if (FAILED(monitor->GetBatchReturnCode(s.uuid.c_str(), s.rc))) s.rc = -1;
    seen.push_back(s);
    if (until && until(s)) flag = 1;
  }
  void OnEnd(const char*, QORPublisher*, QORNotification* n, void*, QORCallbackId) {
    Record("end", n);
  }
  void OnStep(const char*, QORPublisher*, QORNotification* n, void*, QORCallbackId) {
    Record("step", n);
  }
};

class QORBatchTest : public ::testing::Test {
 protected:
  QORBatchTest()
      : _home("QOR_HOME", _dir.File("home").c_str()),
        _store("QOR_PLM_STORE", _dir.File("home/plm.db").c_str()),
        _server("QOR_BATCH_SERVER", (QORHelperDir() + "/QORBatchServer").c_str()) {}

  void TearDown() override {
    for (const std::string& s : _servers) monitor->KillBatch(s.c_str(), 0);
    recorder.reset();
    // Every child (servers, and orphans when this process is their reaper)
    // has been reaped.
    int status;
    EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
  }

  // A parameter file of batch "name" with "parameters" (key, value).
  std::string Parameters(const std::vector<std::pair<std::string, std::string>>& parameters,
                         std::string* report = nullptr,
                         const char* name = "KVDXImportExportBatch") {
    std::unique_ptr<QORPLMBatch> batch(QORPLMBatch::Create(name));
    for (const auto& p : parameters) {
      QORListValQORUnicodeString values;
      values.Append(QORUnicodeString(p.second));
      EXPECT_HR(S_OK, batch->SetApplicativeParameters(p.first.c_str(), values));
    }
    QORUnicodeString path, reportName;
    EXPECT_HR(S_OK, batch->FillXmlFile(QORUnicodeString(), path));
    batch->GetReportName(reportName);
    if (report) *report = reportName.ToUTF8();
    return path.ToUTF8();
  }

  std::string ImportParameters(const std::string& manifest, std::string* report = nullptr) {
    return Parameters({{"ProcessingType", "Import"},
                       {"MetaDataFile", manifest},
                       {"SiteID", "OrvaneFakeInternalContext"},
                       {"AuthoringCAD", "NativeCAD"}},
                      report);
  }

  std::string StartServer(int noWindow = 1) {
    char uuid[QOR_BATCH_UUID_SIZE] = {};
    std::string params = Parameters({{"SiteID", "OrvaneFakeInternalContext"}});
    EXPECT_HR(S_OK, monitor->StartBatch(params.c_str(), uuid, nullptr, QORBatchTypeServer, nullptr,
                                        -1, nullptr, noWindow));
    if (*uuid) _servers.push_back(uuid);
    return uuid;
  }

  std::string StartTask(const std::string& server, const std::string& params, int noWindow = 1) {
    char uuid[QOR_BATCH_UUID_SIZE] = {};
    EXPECT_HR(S_OK, monitor->StartBatch(params.c_str(), uuid, nullptr, QORBatchTypeTask, nullptr,
                                        -1, server.c_str(), noWindow));
    return uuid;
  }

  // Waits (10 s at most) for the end of batch "uuid".
  HRESULT WaitForEnd(const std::string& uuid) {
    return WaitFor(
        [uuid](const QORSeenNotification& n) { return n.kind == "end" && n.uuid == uuid; });
  }
  // Waits (10 s at most) until batch "uuid" reports that it runs.
  HRESULT WaitUntilRunning(const std::string& uuid) {
    return WaitFor([uuid](const QORSeenNotification& n) {
      return n.kind == "step" && n.uuid == uuid && n.status == QORBatchRunning;
    });
  }
  HRESULT WaitFor(std::function<bool(const QORSeenNotification&)> until) {
    recorder->until = std::move(until);
    recorder->flag = 0;
    return monitor->WaitOnMessage(&recorder->flag, 10000, 0);
  }

  QORTempDir _dir;
  QORScopedEnv _home, _store, _server;
  QORBatClientMonitor* monitor = QORBatClientMonitor::GetTheClientMonitor();
  std::unique_ptr<QORBatchRecorder, void (*)(QORBatchRecorder*)> recorder{
      new QORBatchRecorder, [](QORBatchRecorder* r) { r->Release(); }};
  std::vector<std::string> _servers;
};
