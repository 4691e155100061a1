// Initialisation and the batch server against a scripted monitor and
// recording batch descriptions; the exit-time Cleanup in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "QORTyxBatchTestSupport.h"
#include "batch/QORTyxBatchTask.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

namespace {

typedef std::vector<std::string> Lines;
const std::string kL = "=== QORTyxHelper::LaunchBatchServer ";
const std::string kC = "=== QORTyxHelper::Cleanup ";
const std::string kCt = "=== QORKVDXImportEventWatcher::ct --- in ---===";

Lines StartLines(int status) {
  return {kL + "--- in ---===", kCt, kL + "--- calling StartBatch ---===",
          kL + "=== Batch status = " + std::to_string(status) + " ===", kL + "--- out ---==="};
}

// Runs "body" in a child process that then ends through exit(0), so that the
// exit service runs; gives the child's standard output after "body".
std::string OutputAtExit(const std::function<void()>& body) {
  fflush(stdout);
  char name[] = "/tmp/qortyx-exit.XXXXXX";
  int fd = mkstemp(name);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    fflush(stdout);
    dup2(fd, 1);
    exit(0);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string out = QORReadFile(name);
  unlink(name);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

class BatchServerTest : public QORBatchDoublesTest {
 protected:
  void SetUp() override {
    QORBatchDoublesTest::SetUp();
    _monitor.statuses["SERVER1"] = QORBatchStarted;
  }
  HRESULT RequestServerInit() {
    QORCaptureStdout capture;
    HRESULT hr = _helper.RequestServerInit();
    _trace = QORTraceLines(capture.Take());
    return hr;
  }
  QORTyxHelper _helper;
  Lines _trace;
};

TEST_F(BatchServerTest, ServerStartsOnceButTheParameterFileIsWrittenAtEachRequest) {
  ASSERT_HR(S_OK, RequestServerInit());
  EXPECT_EQ(StartLines(3), _trace);
  EXPECT_EQ((Lines{"InitializeMonitoring", "StartBatch", "GetBatchStatus SERVER1"}),
            _monitor.calls);
  ASSERT_EQ(1u, _monitor.starts.size());
  EXPECT_EQ(_batches.filled.at(0), _monitor.starts[0].parameterFile);
  EXPECT_EQ(QORBatchTypeServer, _monitor.starts[0].type);
  EXPECT_EQ("(null)", _monitor.starts[0].serverUuid);
  EXPECT_EQ(IsBatchWindowRequested() ? 0 : 1, _monitor.starts[0].noWindow);
  EXPECT_STREQ("SERVER1", QORTyxHelper::_sServerUuid);
  EXPECT_EQ(QORBatchStarted, QORTyxHelper::_serverStatus);
  EXPECT_EQ(&_monitor, QORTyxHelperTestAccess::Monitor(_helper));
  EXPECT_EQ(0, _batches.live);

  _monitor.calls.clear();
  QORTyxHelper other;
  {
    QORCaptureStdout capture;
    ASSERT_HR(S_OK, other.RequestServerInit());
    EXPECT_EQ("", capture.Take());
  }
  EXPECT_EQ(Lines{"InitializeMonitoring"}, _monitor.calls);
  EXPECT_EQ(2u, _batches.filled.size());
  EXPECT_EQ(_batches.filled[1], QORTyxHelper::_uXMLParameterPath.ToUTF8());
  EXPECT_EQ((Lines{"KVDXImportExportBatch", "KVDXImportExportBatch"}), _batches.names);
}

TEST_F(BatchServerTest, SiteIdComesFromTheEnvironmentAtEachCall) {
  struct Case {
    const char* label;
    const char* value;
    const char* site;
  } cases[] = {{"unset", nullptr, "OrvaneFakeInternalContext"},
               {"set", "SITE-9", "SITE-9"},
               {"set but empty", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv env("TYX_SITE_ID", c.value);
    _batches.parameters.clear();
    RequestServerInit();
    typedef std::pair<std::string, std::string> P;
    EXPECT_EQ((std::vector<P>{P("SiteID", c.site)}), _batches.parameters);
  }
}

TEST_F(BatchServerTest, FailuresBeforeTheStart) {
  _batches.fillHr = E_ACCESSDENIED;
  EXPECT_HR(E_ACCESSDENIED, RequestServerInit());
  EXPECT_TRUE(_monitor.calls.empty());
  EXPECT_EQ(0, _batches.live);

  _batches.fillHr = S_OK;
  _monitor.initHr = E_UNEXPECTED;
  EXPECT_HR(E_UNEXPECTED, RequestServerInit());
  EXPECT_EQ(Lines{"InitializeMonitoring"}, _monitor.calls);

  QORPLMBatch::SetFactory([](const QORString&) -> QORPLMBatch* { return nullptr; });
  EXPECT_HR(E_FAIL, RequestServerInit());
  EXPECT_TRUE(QORTyxHelper::_sServerUuid == nullptr);

  for (QORBatClientMonitor* monitor :
       {static_cast<QORBatClientMonitor*>(nullptr), static_cast<QORBatClientMonitor*>(&_monitor)}) {
    QORTyxHelper::_uXMLParameterPath = monitor ? "" : "params.xml";
    QORCaptureStdout capture;
    EXPECT_HR(E_FAIL, QORTyxHelperTestAccess::LaunchBatchServer(_helper, monitor));
    EXPECT_EQ(Lines{kL + "--- in ---==="}, QORTraceLines(capture.Take()));
  }
}

TEST_F(BatchServerTest, StartWithAnEmptyUuidStoresNoServerAndStartsAgainNextTime) {
  _monitor.uuidForType[QORBatchTypeServer] = "";
  std::string out = OutputAtExit([this] {
    RequestServerInit();
    RequestServerInit();
  });
  // Two starts, so Cleanup twice at exit, neither with a server to kill.
  EXPECT_EQ((Lines{kC + "--- in <> ---===", kC + "--- out ---===", kC + "--- in <> ---===",
                   kC + "--- out ---==="}),
            QORTraceLines(out));
  ASSERT_HR(S_OK, RequestServerInit());
  EXPECT_TRUE(QORTyxHelper::_sServerUuid == nullptr);
  // With no status for "", the refused query leaves the cache as it was.
  EXPECT_EQ(StartLines(9), _trace);
}

TEST_F(BatchServerTest, ExitKillsTheStartedServerButNotAFailedStart) {
  std::string out = OutputAtExit([this] { RequestServerInit(); });
  EXPECT_EQ((Lines{kC + "--- in <SERVER1> ---===", kC + "--- calling KillBatch <SERVER1> ---===",
                   kC + "--- KillBatch SUCCEEDED ---===", kC + "--- out ---==="}),
            QORTraceLines(out));

  _monitor.startHr = QOR_E_BATCH_START;
  out = OutputAtExit([this] { EXPECT_HR(QOR_E_BATCH_START, RequestServerInit()); });
  EXPECT_EQ("", out);
}

TEST_F(BatchServerTest, AServerThatCannotBeRecordedIsStoppedAtOnce) {
  {
    QORNoMemoryForTexts noMemory;
    EXPECT_HR(E_OUTOFMEMORY, RequestServerInit());
  }
  EXPECT_EQ(StartLines(3), _trace);
  EXPECT_EQ((Lines{"InitializeMonitoring", "StartBatch", "GetBatchStatus SERVER1",
                   "KillBatch SERVER1 0", "WaitOnMessage flag=1 -1 0"}),
            _monitor.calls);
  EXPECT_TRUE(QORTyxHelper::_sServerUuid == nullptr);
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetFirst(reason));
  EXPECT_HR(E_OUTOFMEMORY, reason.code);
  EXPECT_EQ("no memory left to record the batch server SERVER1, so it was stopped", reason.text);

  // Once memory is back, the next request starts a server and keeps it.
  _monitor.calls.clear();
  ASSERT_HR(S_OK, RequestServerInit());
  EXPECT_EQ((Lines{"InitializeMonitoring", "StartBatch", "GetBatchStatus SERVER1"}),
            _monitor.calls);
  EXPECT_STREQ("SERVER1", QORTyxHelper::_sServerUuid);
}

TEST_F(BatchServerTest, ExitHasNothingToKillAfterAServerThatCannotBeRecorded) {
  std::string out = OutputAtExit([this] {
    QORNoMemoryForTexts noMemory;
    RequestServerInit();
  });
  EXPECT_EQ("", out);
}

TEST_F(BatchServerTest, CleanupDeletesTheParameterFileOnlyWhenAsked) {
  struct Case {
    const char* label;
    const char* server;
    const char* deleteFile;
    HRESULT killHr;
    Lines trace;
    bool fileLeft;
  } cases[] = {
      {"server, file kept",
       "SERVER1",
       nullptr,
       S_OK,
       {kC + "--- in <SERVER1> ---===", kC + "--- calling KillBatch <SERVER1> ---===",
        kC + "--- KillBatch SUCCEEDED ---===", kC + "--- out ---==="},
       true},
      {"server, kill fails, file deleted",
       "SERVER1",
       "",
       E_FAIL,
       {kC + "--- in <SERVER1> ---===", kC + "--- calling KillBatch <SERVER1> ---===",
        kC + "--- KillBatch FAILED ---===", kC + "--- out ---==="},
       false},
      {"no server, file deleted",
       nullptr,
       "1",
       S_OK,
       {kC + "--- in <> ---===", kC + "--- out ---==="},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string params = _dir.Write("params.xml", "<batch/>");
    QORTyxHelperTestAccess::ResetStatics(c.server, 3);
    QORTyxHelper::_uXMLParameterPath = params.c_str();
    QORScopedEnv env("TYX_DELETE_FILE", c.deleteFile);
    _monitor.killHr = c.killHr;
    _monitor.calls.clear();
    QORCaptureStdout capture;
    EXPECT_EQ(0, QORTyxHelperTestAccess::Cleanup());
    EXPECT_EQ(c.trace, QORTraceLines(capture.Take()));
    EXPECT_EQ(c.fileLeft, QORFileExists(params.c_str()));
    EXPECT_EQ(c.server ? Lines{"KillBatch SERVER1 0"} : Lines{}, _monitor.calls);
    EXPECT_TRUE(QORTyxHelper::_sServerUuid == nullptr);
    EXPECT_TRUE(QORTyxHelper::_uXMLParameterPath.IsEmpty());
    EXPECT_EQ(QORBatchStarted, QORTyxHelper::_serverStatus);  // not reset
  }
}

TEST_F(BatchServerTest, InitializeReadsTheManifestWhateverTheServerDid) {
  EXPECT_HR(E_FAIL, _helper.Initialize(""));
  EXPECT_TRUE(_batches.names.empty());

  _monitor.startHr = QOR_E_BATCH_START;
  std::string manifest =
      _dir.Write("m.xml", "<P rootRefs='r'><R id='r'><UniqueID External='E1'/></R></P>");
  {
    QORCaptureStdout capture;
    EXPECT_HR(S_OK, _helper.Initialize(manifest.c_str()));
    Lines trace = QORTraceLines(capture.Take());
    EXPECT_EQ("=== QORTyxHelper::Initialize === after SetKVDXXML OK ===", trace.back());
  }
  EXPECT_EQ(1, QORTyxHelperTestAccess::IsInitialized(_helper));

  // A manifest that cannot be read still leaves the started server behind.
  _monitor.startHr = S_OK;
  {
    QORCaptureStdout capture;
    EXPECT_HR(E_FAIL, _helper.Initialize(_dir.Write("bad.xml", "<P/>").c_str()));
    Lines trace = QORTraceLines(capture.Take());
    EXPECT_EQ("=== QORTyxHelper::Initialize === after SetKVDXXML KO ===", trace.back());
  }
  EXPECT_EQ(0, QORTyxHelperTestAccess::IsInitialized(_helper));
  EXPECT_STREQ("SERVER1", QORTyxHelper::_sServerUuid);
  EXPECT_EQ("E1", QORTyxHelperTestAccess::ExternalID(_helper).ToUTF8());
}

}  // namespace
