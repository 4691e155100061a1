// ImportKVDXFile against a scripted monitor and recording batch
// descriptions: parameters, the one wait for the server, the task, and the
// ways out with their trace.
#include <string>
#include <utility>
#include <vector>

#include "QORTyxBatchTestSupport.h"
#include "batch/QORKVDXImportEventWatcher.h"

namespace {

typedef std::vector<std::string> Lines;
typedef std::pair<std::string, std::string> Param;
const std::string kI = "=== QORTyxHelper::ImportKVDXFile ";
const std::string kIn = kI + "--- in ---===";
const std::string kOut = kI + "--- out ---===";
const std::string kChecked = kI + "--- init checked ---===";
const std::string kTypeOk = kI + "=== after SetApplicativeParameters of ProcessingType : OK ===";
const std::string kTypeKo = kI + "=== after SetApplicativeParameters of ProcessingType :  KO ===";
const std::string kSiteOk =
    kI + "=== after SetApplicativeParameters of SiteID and NativeCAD : OK ===";
const std::string kSiteKo =
    kI + "=== after SetApplicativeParameters of SiteID and NativeCAD:  KO ===";
const std::string kAllOk = kI + "=== after calls to SetApplicativeParameters OK ===";
const std::string kFillOk = kI + "=== after FillXmlFile OK ===";
const std::string kFillKo = kI + "=== after FillXmlFile KO ===";
const std::string kMonitoring = kI + "--- after InitializeMonitoring ---===";
std::string Previous(int s) {
  return kI + "--- previous Batch status = " + std::to_string(s) + " ===";
}
const std::string kGetStatus = kI + "--- calling GetBatchStatus ---===";
std::string Waiting(int s) {
  return kI + "--- calling WaitOnMessage Batch status = " + std::to_string(s) + " ===";
}
const std::string kAfterWait = "=== QORTyxHelper:: ImportKVDXFile --- after WaitOnMessage ---===";
std::string Status(int s) { return kI + "=== Batch status = " + std::to_string(s) + " ==="; }
const std::string kExpected = kI + "=== expected status QORBatchStarted = 3 ===";
const std::string kLaunch = kI + "--- calling LaunchBatchTask ---===";
const std::string kAfterLaunch = kI + "--- after LaunchBatchTask ---===";
const std::string kCt = "=== QORKVDXImportEventWatcher::ct --- in ---===";

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class PackageImportTest : public QORBatchDoublesTest {
 protected:
  void SetUp() override {
    QORBatchDoublesTest::SetUp();
    QORTyxHelperTestAccess::ResetStatics("SERVER1", 9);
    QORTyxHelperTestAccess::XMLPath(_helper) = "/packages/p.kvdx.xml";
    _batches.reportName = _dir.File("job/KVDXImportExportBatch.report");
    _monitor.statuses["TASK1"] = QORBatchEnded;
    _monitor.codes["TASK1"] = 0;
    _monitor.script = {{"TASK1", true}};
    _message = "untouched";
  }

  HRESULT Import() {
    QORCaptureStdout capture;
    HRESULT hr = _helper.ImportKVDXFile(_message);
    _trace = QORTraceLines(capture.Take());
    return hr;
  }

  // What the task adds to the trace: its watcher and its end.
  Lines TaskLines() const {
    const std::string w = "=== QORKVDXImportEventWatcher::OnBatchEnd --- ";
    return {kLaunch,
            kCt,
            w + "in ---===",
            w + "batch_notif [" + _monitor.noticeAddresses.at(0) + "] ---===",
            w + "batch UUID <TASK1> ---===",
            w + "compare w  <TASK1> ---===",
            w + "status = 13 ---===",
            w + "rc = 0 ---===",
            w + "out ---===",
            kAfterLaunch};
  }

  const Lines kHead = {kIn, kChecked, kTypeOk, kSiteOk, kAllOk, kFillOk, kMonitoring};
  QORTyxHelper _helper;
  QORUnicodeString _message;
  Lines _trace;
};

TEST_F(PackageImportTest, UninitialisedHelperGivesEFailWithTwoTraceLines) {
  QORTyxHelper fresh;
  QORCaptureStdout capture;
  EXPECT_HR(E_FAIL, fresh.ImportKVDXFile(_message));
  EXPECT_EQ((Lines{kIn, kOut}), QORTraceLines(capture.Take()));
  EXPECT_TRUE(_batches.names.empty());
  EXPECT_TRUE(_monitor.calls.empty());
}

TEST_F(PackageImportTest, NeverAnsweredStatusLaunchesTheTaskAtOnce) {
  ASSERT_HR(S_OK, Import());
  EXPECT_EQ(Concat({kHead, {Previous(9), Status(9), kExpected}, TaskLines(), {kOut}}), _trace);
  EXPECT_EQ((std::vector<Param>{{"ProcessingType", "Import"},
                                {"MetaDataFile", "/packages/p.kvdx.xml"},
                                {"SiteID", "OrvaneFakeInternalContext"},
                                {"AuthoringCAD", "NativeCAD"}}),
            _batches.parameters);
  EXPECT_EQ((Lines{"InitializeMonitoring", "StartBatch", "WaitOnMessage flag=0 -1 0",
                   "GetBatchStatus TASK1", "GetBatchReturnCode TASK1"}),
            _monitor.calls);
  // The task runs on the parameter file just written, for the known server.
  ASSERT_EQ(1u, _monitor.starts.size());
  EXPECT_EQ(_batches.filled.at(0), _monitor.starts[0].parameterFile);
  EXPECT_EQ("SERVER1", _monitor.starts[0].serverUuid);
  EXPECT_EQ(_batches.reportName, QORTyxHelperTestAccess::ReportName(_helper).ToUTF8());
  EXPECT_EQ(0, _batches.live);
  EXPECT_EQ("untouched", _message.ToUTF8());
}

TEST_F(PackageImportTest, ServerNotStartedYetGetsOneWait) {
  struct Case {
    const char* label;
    std::vector<QORBatchStatus> answers;  // refresh, then after the wait
    HRESULT hr;
    Lines middle;
    bool task;
  } cases[] = {
      {"started during the wait",
       {1, 3},
       S_OK,
       {Previous(0), kGetStatus, Waiting(1), kAfterWait, Status(3), kExpected},
       true},
      {"started before the refresh",
       {12},
       S_OK,
       {Previous(0), kGetStatus, Status(12), kExpected},
       true},
      // Not imported: E_FAIL, not the wait's success code.
      {"still not started after the wait",
       {2, 2},
       E_FAIL,
       {Previous(0), kGetStatus, Waiting(2), kAfterWait, Status(2), kExpected},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QORTyxHelper::_serverStatus = 0;
    _monitor.statusSequence["SERVER1"] = c.answers;
    _monitor.calls.clear();
    _monitor.noticeAddresses.clear();
    EXPECT_HR(c.hr, Import());
    Lines expected = Concat({kHead, c.middle});
    if (c.task) expected = Concat({expected, TaskLines()});
    expected.push_back(kOut);
    EXPECT_EQ(expected, _trace);
    bool waited = false;
    for (const std::string& call : _monitor.calls)
      if (call == "WaitOnMessage flag=1 -1 0") waited = true;
    EXPECT_EQ(c.answers.size() == 2, waited);
  }
}

TEST_F(PackageImportTest, WithoutAServerNothingIsImported) {
  QORTyxHelperTestAccess::ResetStatics(nullptr, 9);
  EXPECT_HR(E_FAIL, Import());
  EXPECT_EQ(Concat({kHead, {Previous(9), Status(9), kExpected, kOut}}), _trace);
  EXPECT_EQ(Lines{"InitializeMonitoring"}, _monitor.calls);
  EXPECT_EQ(1u, _batches.filled.size());  // the parameter file is prepared all the same
}

TEST_F(PackageImportTest, FailingStepsAndTheirTrace) {
  struct Case {
    const char* label;
    const char* failKey;
    HRESULT fillHr, initHr, waitHr;
    HRESULT hr;
    Lines trace;
  } cases[] = {
      {"ProcessingType refused",
       "ProcessingType",
       S_OK,
       S_OK,
       S_OK,
       E_INVALIDARG,
       {kIn, kChecked, kTypeKo}},
      {"MetaDataFile refused",
       "MetaDataFile",
       S_OK,
       S_OK,
       S_OK,
       E_INVALIDARG,
       {kIn, kChecked, kTypeOk}},
      {"SiteID refused",
       "SiteID",
       S_OK,
       S_OK,
       S_OK,
       E_INVALIDARG,
       {kIn, kChecked, kTypeOk, kSiteKo}},
      {"AuthoringCAD refused",
       "AuthoringCAD",
       S_OK,
       S_OK,
       S_OK,
       E_INVALIDARG,
       {kIn, kChecked, kTypeOk, kSiteKo}},
      {"monitoring refused",
       nullptr,
       S_OK,
       E_UNEXPECTED,
       S_OK,
       E_UNEXPECTED,
       {kIn, kChecked, kTypeOk, kSiteOk, kAllOk, kFillOk}},
      {"wait fails",
       nullptr,
       S_OK,
       S_OK,
       QOR_E_BATCH_NOTHING,
       QOR_E_BATCH_NOTHING,
       {kIn, kChecked, kTypeOk, kSiteOk, kAllOk, kFillOk, kMonitoring, Previous(0), kGetStatus,
        Waiting(0), kAfterWait}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    _batches.failKeys.clear();
    if (c.failKey) _batches.failKeys[c.failKey] = E_INVALIDARG;
    _batches.fillHr = c.fillHr;
    _monitor.initHr = c.initHr;
    _monitor.waitHr = c.waitHr;
    _monitor.statuses["SERVER1"] = 0;
    QORTyxHelper::_serverStatus = 0;
    EXPECT_HR(c.hr, Import());
    EXPECT_EQ(c.trace, _trace);
    EXPECT_EQ(0, _batches.live);  // the description is gone on every way out
  }
}

TEST_F(PackageImportTest, FailedParameterFileDoesNotStopTheImport) {
  QORTyxHelper::_uXMLParameterPath = "/batch/earlier.xml";
  _batches.fillHr = E_ACCESSDENIED;
  EXPECT_HR(S_OK, Import());
  EXPECT_EQ(kFillKo, _trace.at(5));
  ASSERT_EQ(1u, _monitor.starts.size());
  EXPECT_EQ("/batch/earlier.xml", _monitor.starts[0].parameterFile);
}

TEST_F(PackageImportTest, FailedTaskGivesEFailAndItsMessage) {
  _monitor.codes["TASK1"] = 3;
  _dir.Write("job/KVGReturnMessage.txt", "first reason\nsecond reason\n");
  EXPECT_HR(E_FAIL, Import());
  EXPECT_EQ(" first reason second reason", _message.ToUTF8());
  EXPECT_EQ(kAfterLaunch, _trace.back());  // no "out" line after a failed task
}

TEST_F(PackageImportTest, ConversionFlagIsReadOnceAndDropsAuthoringCad) {
  {
    QORScopedEnv convert("TYX_CONVERT_TO_Q9", "");
    EXPECT_HR(S_OK, Import());
  }
  _monitor.noticeAddresses.clear();
  EXPECT_HR(S_OK, Import());
  for (const Param& p : _batches.parameters) EXPECT_NE("AuthoringCAD", p.first);
  EXPECT_EQ(6u, _batches.parameters.size());
}

}  // namespace
