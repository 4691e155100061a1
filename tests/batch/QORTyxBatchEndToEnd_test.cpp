// The package import against the real batch server: the monitor starts
// QORBatchServer, the task writes the PLM store, and exit kills the server.
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QORTestStores.h"
#include "QORTyxBatchTestSupport.h"
#include "store/QORPLMStore.h"

namespace {

typedef std::vector<std::string> Lines;

// A package whose task fails with two reasons.
const char kTwoErrors[] =
    "<Package rootRefs='r'>\n"
    "<Reference id='r' type='Product' name='Broken'>\n"
    "<UniqueID External='BROKEN-1'/>\n"
    "<Instance id='i1' name='a' ref='missing-a'/>\n"
    "<Instance id='i2' name='b' ref='missing-b'/>\n"
    "</Reference>\n"
    "</Package>\n";

std::string SampleManifest() { return QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml"; }

// Batch server processes started for the batch folder under "home".
int ServersFor(const std::string& home) {
  return static_cast<int>(QORProcessesWithArguments({"--params " + home + "/"}).size());
}

// The parameter files written under "home".
int ParameterFiles(const std::string& home) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home + "/batch", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".xml") ++count;
  return count;
}

int64_t Count(const std::string& sql) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open("", store))) return -1;
  QORPLMStore::Statement statement(*store, sql.c_str());
  return statement.Step() == S_OK ? statement.ColumnInt(0) : -1;
}

// Replaces the batch UUIDs and the notification's address by placeholders.
Lines Normalised(const std::string& trace, const std::string& server) {
  std::string text = trace;
  if (!server.empty()) text = std::regex_replace(text, std::regex(server), "SERVER");
  text = std::regex_replace(text, std::regex("batch_notif \\[[0-9a-f]+\\]"), "batch_notif [ADDR]");
  text = std::regex_replace(text, std::regex("<[0-9A-F]{32}>"), "<TASK>");
  return QORTraceLines(text);
}

class BatchEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { QORTyxHelperTestAccess::ResetStatics(); }
  void TearDown() override {
    // The server goes with the test, not only at exit.
    QORCaptureStdout quiet;
    QORTyxHelperTestAccess::Cleanup();
  }
  std::string Home() const { return _home.path(); }

  QORTempDir _home;
  QORScopedEnv _env{"QOR_HOME", _home.path().c_str()};
  // The default store under QOR_HOME, or a database on PostgreSQL.
  std::string _storeName = QORTestOnPostgres() ? QORTestStoreName(_home) : std::string();
  QORScopedEnv _store{"QOR_PLM_STORE", _storeName.empty() ? nullptr : _storeName.c_str()};
};

TEST_F(BatchEndToEndTest, SamplePackageIsImportedThroughTheServer) {
  QORTyxHelper helper;
  QORUnicodeString message("untouched");
  QORCaptureStdout capture;
  HRESULT init = helper.Initialize(SampleManifest().c_str());
  HRESULT hr = helper.ImportKVDXFile(message);
  std::string server = QORTyxHelper::_sServerUuid ? QORTyxHelper::_sServerUuid : "";
  Lines trace = Normalised(capture.Take(), server);
  ASSERT_HR(S_OK, init);
  ASSERT_HR(S_OK, hr);
  EXPECT_EQ("untouched", message.ToUTF8());
  EXPECT_EQ(32u, server.size());

  const std::string m = "=== QORTyxHelper::SetKVDXXML === ";
  const std::string i = "=== QORTyxHelper::ImportKVDXFile ";
  const std::string w = "=== QORKVDXImportEventWatcher::";
  EXPECT_EQ((Lines{"=== QORTyxHelper::LaunchBatchServer --- in ---===",
                   w + "ct --- in ---===",
                   "=== QORTyxHelper::LaunchBatchServer --- calling StartBatch ---===",
                   "=== QORTyxHelper::LaunchBatchServer === Batch status = 3 ===",
                   "=== QORTyxHelper::LaunchBatchServer --- out ---===",
                   m + "CreateQORIXMLDOMDocumentBuilder ok ===",
                   m + "Parse ok ===",
                   m + "EvaluateAsNodeList-1 ok ===",
                   m + "GetLength = 1 ===",
                   m + "EvaluateAsNodeList-2 ok length=1 ===",
                   m + "found UniqueID node ===",
                   m + "sub node is a <External> ===",
                   m + "External ID value <ORV-ASM-BJ-M8-0001> ===",
                   "=== QORTyxHelper::Initialize === after SetKVDXXML OK ===",
                   i + "--- in ---===",
                   i + "--- init checked ---===",
                   i + "=== after SetApplicativeParameters of ProcessingType : OK ===",
                   i + "=== after SetApplicativeParameters of SiteID and NativeCAD : OK ===",
                   i + "=== after calls to SetApplicativeParameters OK ===",
                   i + "=== after FillXmlFile OK ===",
                   i + "--- after InitializeMonitoring ---===",
                   i + "--- previous Batch status = 3 ===",
                   i + "=== Batch status = 3 ===",
                   i + "=== expected status QORBatchStarted = 3 ===",
                   i + "--- calling LaunchBatchTask ---===",
                   w + "ct --- in ---===",
                   w + "OnBatchEnd --- in ---===",
                   w + "OnBatchEnd --- batch_notif [ADDR] ---===",
                   w + "OnBatchEnd --- batch UUID <TASK> ---===",
                   w + "OnBatchEnd --- compare w  <TASK> ---===",
                   w + "OnBatchEnd --- status = 13 ---===",
                   w + "OnBatchEnd --- rc = 0 ---===",
                   w + "OnBatchEnd --- out ---===",
                   i + "--- after LaunchBatchTask ---===",
                   i + "--- out ---==="}),
            trace);
  EXPECT_EQ(1, Count("SELECT count(*) FROM mappings WHERE external_id = 'ORV-ASM-BJ-M8-0001' "
                     "AND site_id = 'OrvaneFakeInternalContext'"));
  EXPECT_LT(0, Count("SELECT count(*) FROM plm_objects WHERE origin = 'package'"));
}

TEST_F(BatchEndToEndTest, FailedTaskGivesItsTwoLineReturnMessage) {
  QORTyxHelper helper;
  QORUnicodeString message;
  QORCaptureStdout quiet;
  ASSERT_HR(S_OK, helper.Initialize(_home.Write("pkg/broken.xml", kTwoErrors).c_str()));
  EXPECT_HR(E_FAIL, helper.ImportKVDXFile(message));
  quiet.Take();

  std::string report = QORTyxHelperTestAccess::ReportName(helper).ToUTF8();
  std::string file = report.substr(0, report.rfind('/')) + "/KVGReturnMessage.txt";
  Lines lines = QORTraceLines(QORReadFile(file));
  ASSERT_EQ(2u, lines.size()) << QORReadFile(file);
  EXPECT_EQ(" " + lines[0] + " " + lines[1], message.ToUTF8());
  EXPECT_EQ(0, Count("SELECT count(*) FROM mappings WHERE external_id = 'BROKEN-1'"));
}

TEST_F(BatchEndToEndTest, SecondRequestWritesTheParameterFileAgainButStartsNoServer) {
  QORTyxHelper first, second;
  QORCaptureStdout quiet;
  ASSERT_HR(S_OK, first.RequestServerInit());
  std::string server = QORTyxHelper::_sServerUuid;
  std::string firstFile = QORTyxHelper::_uXMLParameterPath.ToUTF8();
  ASSERT_HR(S_OK, second.RequestServerInit());
  quiet.Take();
  EXPECT_EQ(server, QORTyxHelper::_sServerUuid);
  EXPECT_NE(firstFile, QORTyxHelper::_uXMLParameterPath.ToUTF8());
  EXPECT_EQ(2, ParameterFiles(Home()));
  EXPECT_EQ(1, ServersFor(Home()));
}

// The command line: Initialize, ImportKVDXFile, and Cleanup at exit.
TEST_F(BatchEndToEndTest, ImportPackageCommandLeavesNoServerBehind) {
  struct Case {
    const char* label;
    std::string manifest;
    const char* deleteFile;
    const char* result;
    int exitStatus;
    int parameterFilesLeft;
    bool message;
    const char* reason;  // how the line on standard error begins, when it failed
  } cases[] = {
      {"sample package", SampleManifest(), nullptr, "result: 0x00000000", 0, 2, false, nullptr},
      {"no rootRefs", _home.Write("pkg/noroot.xml", "<P><R id='r'/></P>"), nullptr,
       "result: 0x80004005", 1, 1, false, "qortyx: import-package failed (E_FAIL): the manifest "},
      {"no rootRefs, parameter file deleted", _home.Write("pkg/noroot.xml", "<P/>"), "",
       "result: 0x80004005", 1, 0, false, "qortyx: import-package failed (E_FAIL): the manifest "},
      {"failed task", _home.Write("pkg/broken.xml", kTwoErrors), nullptr, "result: 0x80004005", 1,
       2, true, "qortyx: import-package failed (E_FAIL): the import task ended with return code "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Home() + "/batch");
    QORScopedEnv deleteFile("TYX_DELETE_FILE", c.deleteFile);
    std::string command = QORBinaryDir() + "/qortyx import-package '" + c.manifest + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe != nullptr);
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    int status = pclose(pipe);
    EXPECT_EQ(c.exitStatus, WEXITSTATUS(status)) << out;

    Lines lines = QORTraceLines(out);
    auto result = std::find(lines.begin(), lines.end(), c.result);
    ASSERT_TRUE(result != lines.end()) << out;
    // After the result: the reason of a failure (standard error), then
    // Cleanup kills the server at exit.
    Lines tail(result + 1, lines.end());
    if (c.reason) {
      ASSERT_FALSE(tail.empty()) << out;
      EXPECT_EQ(0u, tail[0].rfind(c.reason, 0)) << tail[0];
      tail.erase(tail.begin());
    }
    ASSERT_EQ(4u, tail.size()) << out;
    EXPECT_TRUE(std::regex_match(
        tail[0], std::regex("=== QORTyxHelper::Cleanup --- in <[0-9A-F]{32}> ---===")));
    EXPECT_EQ("=== QORTyxHelper::Cleanup --- KillBatch SUCCEEDED ---===", tail[2]);
    EXPECT_EQ("=== QORTyxHelper::Cleanup --- out ---===", tail[3]);
    bool message = false;
    for (const std::string& l : lines)
      if (l.rfind("message:  line ", 0) == 0) message = true;
    EXPECT_EQ(c.message, message) << out;
    EXPECT_EQ(0, ServersFor(Home()));
    EXPECT_EQ(c.parameterFilesLeft, ParameterFiles(Home()));
  }
}

}  // namespace
