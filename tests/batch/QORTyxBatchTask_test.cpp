// The batch task and its watcher, against a scripted monitor: what only a
// double can show (other batches, missing return codes, call order).
#include "batch/QORTyxBatchTask.h"

#include <string>
#include <vector>

#include "QORTyxBatchTestSupport.h"
#include "batch/QORKVDXImportEventWatcher.h"

namespace {

typedef std::vector<std::string> Lines;
const std::string kW = "=== QORKVDXImportEventWatcher::";

Lines EndLines(const std::string& address, const std::string& uuid, const std::string& watched) {
  return {
      kW + "OnBatchEnd --- in ---===", kW + "OnBatchEnd --- batch_notif [" + address + "] ---===",
      kW + "OnBatchEnd --- batch UUID <" + uuid + "> ---===",
      kW + "OnBatchEnd --- compare w  <" + watched + "> ---==="};
}

class BatchTaskTest : public QORBatchDoublesTest {
 protected:
  void SetUp() override {
    QORBatchDoublesTest::SetUp();
    QORTyxHelperTestAccess::ResetStatics("SERVER1", 3);
    QORTyxHelper::_uXMLParameterPath = _dir.File("params.xml").c_str();
    QORTyxHelperTestAccess::ReportName(_helper) = _dir.File("job/task.report").c_str();
    _message = "untouched";
  }

  HRESULT Launch() {
    QORCaptureStdout capture;
    HRESULT hr = QORTyxHelperTestAccess::LaunchBatchTask(_helper, &_monitor, _message);
    _trace = QORTraceLines(capture.Take());
    return hr;
  }

  QORTyxHelper _helper;
  QORUnicodeString _message;
  Lines _trace;
};

TEST_F(BatchTaskTest, TaskEndingWithCodeZeroGivesTheWaitsResult) {
  _monitor.statuses["TASK1"] = QORBatchEnded;
  _monitor.codes["TASK1"] = 0;
  _monitor.script = {{"TASK1", true}};
  EXPECT_HR(S_OK, Launch());
  EXPECT_EQ("untouched", _message.ToUTF8());

  Lines expected = {kW + "ct --- in ---==="};
  for (const std::string& l : EndLines(_monitor.noticeAddresses.at(0), "TASK1", "TASK1"))
    expected.push_back(l);
  expected.push_back(kW + "OnBatchEnd --- status = 13 ---===");
  expected.push_back(kW + "OnBatchEnd --- rc = 0 ---===");
  expected.push_back(kW + "OnBatchEnd --- out ---===");
  EXPECT_EQ(expected, _trace);

  EXPECT_EQ((Lines{"StartBatch", "WaitOnMessage flag=0 -1 0", "GetBatchStatus TASK1",
                   "GetBatchReturnCode TASK1"}),
            _monitor.calls);
  ASSERT_EQ(1u, _monitor.starts.size());
  EXPECT_EQ(_dir.File("params.xml"), _monitor.starts[0].parameterFile);
  EXPECT_EQ(QORBatchTypeTask, _monitor.starts[0].type);
  EXPECT_EQ("SERVER1", _monitor.starts[0].serverUuid);
  EXPECT_EQ(IsBatchWindowRequested() ? 0 : 1, _monitor.starts[0].noWindow);
}

TEST_F(BatchTaskTest, FailedTaskGivesEFailAndItsReturnMessageWhenThereIsOne) {
  _monitor.statuses["TASK1"] = QORBatchEnded;
  _monitor.codes["TASK1"] = 3;
  _monitor.script = {{"TASK1", true}};
  EXPECT_HR(E_FAIL, Launch());
  EXPECT_EQ("untouched", _message.ToUTF8());  // no message file

  _dir.Write("job/KVGReturnMessage.txt", "A\nB\n");
  EXPECT_HR(E_FAIL, Launch());
  EXPECT_EQ(" A B", _message.ToUTF8());
}

TEST_F(BatchTaskTest, EndOfAnotherBatchEndsTheWaitWithThatBatchsCode) {
  struct Case {
    const char* label;
    int otherCode;
    HRESULT hr;
  } cases[] = {{"other batch succeeded", 0, S_OK}, {"other batch failed", 7, E_FAIL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    _monitor.noticeAddresses.clear();
    _monitor.statuses["OTHER"] = QORBatchEnded;
    _monitor.codes["OTHER"] = c.otherCode;
    _monitor.codes["TASK1"] = 0;
    _monitor.script = {{"OTHER", true}, {"TASK1", true}};
    EXPECT_HR(c.hr, Launch());
    Lines expected = {kW + "ct --- in ---==="};
    for (const std::string& l : EndLines(_monitor.noticeAddresses.at(0), "OTHER", "TASK1"))
      expected.push_back(l);
    expected.push_back(kW + "OnBatchEnd --- OTHER BATCH status = 13 ---===");
    expected.push_back(kW + "OnBatchEnd --- OTHER BATCH rc = " + std::to_string(c.otherCode) +
                       " ---===");
    expected.push_back(kW + "OnBatchEnd --- out ---===");
    EXPECT_EQ(expected, _trace);
  }
}

TEST_F(BatchTaskTest, AnEndWhoseStatusOrCodeCannotBeHadDoesNotEndTheWait) {
  struct Case {
    const char* label;
    bool status, code;
    std::vector<std::string> tail;
  } cases[] = {
      {"status unknown", false, false, {kW + "OnBatchEnd --- status = 0 ---==="}},
      {"return code not available",
       true,
       false,
       {kW + "OnBatchEnd --- status = 13 ---===", kW + "OnBatchEnd --- rc = 99 ---==="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    _monitor.statuses.clear();
    _monitor.codes.clear();
    _monitor.noticeAddresses.clear();
    _monitor.flagAfterEachNotice.clear();
    if (c.status) _monitor.statuses["TASK1"] = QORBatchEnded;
    if (c.code) _monitor.codes["TASK1"] = 0;
    _monitor.script = {{"TASK1", true}};
    // The double ends a wait that nothing ended with "nothing more to come".
    EXPECT_HR(QOR_E_BATCH_NOTHING, Launch());
    EXPECT_EQ(std::vector<int>{0}, _monitor.flagAfterEachNotice);
    Lines expected = {kW + "ct --- in ---==="};
    for (const std::string& l : EndLines(_monitor.noticeAddresses.at(0), "TASK1", "TASK1"))
      expected.push_back(l);
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());  // no "out" line
    EXPECT_EQ(expected, _trace);
    EXPECT_EQ("untouched", _message.ToUTF8());
  }
}

TEST_F(BatchTaskTest, MissingPreconditionsAndFailingMonitorCalls) {
  QORTyxHelper bare;
  QORUnicodeString message("untouched");
  EXPECT_HR(E_FAIL, QORTyxHelperTestAccess::LaunchBatchTask(bare, &_monitor, message));
  EXPECT_HR(E_FAIL, QORTyxHelperTestAccess::LaunchBatchTask(_helper, nullptr, message));
  QORTyxHelper::_uXMLParameterPath = "";
  EXPECT_HR(E_FAIL, QORTyxHelperTestAccess::LaunchBatchTask(_helper, &_monitor, message));
  QORTyxHelperTestAccess::ResetStatics(nullptr, 3);
  QORTyxHelper::_uXMLParameterPath = "params.xml";
  EXPECT_HR(E_FAIL, QORTyxHelperTestAccess::LaunchBatchTask(_helper, &_monitor, message));
  EXPECT_TRUE(_monitor.calls.empty());

  QORTyxHelperTestAccess::ResetStatics("SERVER1", 3);
  QORTyxHelper::_uXMLParameterPath = "params.xml";
  _monitor.startHr = QOR_E_BATCH_SERVER_GONE;
  EXPECT_HR(QOR_E_BATCH_SERVER_GONE, Launch());
  _monitor.startHr = S_OK;
  _monitor.waitHr = QOR_E_BATCH_TIMEOUT;
  EXPECT_HR(QOR_E_BATCH_TIMEOUT, Launch());
  EXPECT_EQ("untouched", _message.ToUTF8());
}

TEST_F(BatchTaskTest, RunningModeWatcherWaitsForItsBatchRunning) {
  int flag = 0;
  {
    QORCaptureStdout capture;
    QORKVDXImportEventWatcher watcher(&flag, true);
    watcher.SetBatchUuid("SRV");
    _monitor.codes["SRV"] = 0;
    _monitor.statuses["SRV"] = QORBatchStarted;
    _monitor.script = {{"OTHER", false}, {"SRV", false}};
    int wait = 0;
    _monitor.WaitOnMessage(&wait, -1, 0);
    EXPECT_EQ(0, flag);
    EXPECT_EQ(1, QORCountSubscriberCallbacks(&watcher));
    _monitor.statuses["SRV"] = QORBatchRunning;
    _monitor.script = {{"SRV", false}};
    _monitor.WaitOnMessage(&wait, -1, 0);
    EXPECT_EQ(1, flag);
    EXPECT_EQ(0, QORCountSubscriberCallbacks(&watcher));
    const std::string r = kW + "OnBatchRunning --- ";
    EXPECT_EQ((Lines{kW + "ct --- in ---===", r + "in ---===", r + "batch UUID <OTHER> ---===",
                     r + "compare w  <SRV> ---===", r + "in ---===", r + "batch UUID <SRV> ---===",
                     r + "compare w  <SRV> ---===", r + "status = 3 ---===",
                     r + "status NOT QORBatchRunning ---===", r + "in ---===",
                     r + "batch UUID <SRV> ---===", r + "compare w  <SRV> ---===",
                     r + "status = 12 ---===", r + "status == QORBatchRunning ---==="}),
              QORTraceLines(capture.Take()));
  }
}

TEST(ReturnMessageTest, LinesAreJoinedEachAfterABlank) {
  struct Case {
    const char* label;
    std::string content;
    const char* text;
    HRESULT hr;
  } cases[] = {
      {"two lines", "A\nB\n", " A B", S_OK},
      {"empty line adds a lone blank", "A\n\nB\n", " A  B", S_OK},
      {"last line without line feed", "A\nB", " A B", S_OK},
      {"CR LF endings", "A\r\nB\r\n", " A B", S_OK},
      {"empty file", "", "", E_FAIL},
      {"a long line stays one line", std::string(3000, 'x') + "\nB\n", nullptr, S_OK},
  };
  QORTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QORUnicodeString text("before");
    EXPECT_HR(c.hr, ReadReturnMessage(dir.Write("m.txt", c.content).c_str(), text));
    EXPECT_EQ(c.text ? std::string(c.text) : " " + std::string(3000, 'x') + " B", text.ToUTF8());
  }
  QORUnicodeString text("before");
  EXPECT_HR(E_FAIL, ReadReturnMessage(dir.File("absent.txt").c_str(), text));
  EXPECT_EQ("", text.ToUTF8());
}

TEST(BatchWindowTest, ReadOnceAnEmptyValueCountsAsSet) {
  QORScopedEnv window("TYX_BATCH_WINDOW", "");
  EXPECT_TRUE(IsBatchWindowRequested());
  QORScopedEnv gone("TYX_BATCH_WINDOW", nullptr);
  EXPECT_TRUE(IsBatchWindowRequested());
}

}  // namespace
