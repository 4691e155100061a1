// The package import through the real batch server when things go wrong:
// the server executable is missing or broken, the server is killed in the
// middle of a task, the manifest is not XML or is cut short. Each ends with
// its result code, without a hang, and leaves no process running.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QORFaultsSupport.h"
#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"
#include "batch/QORBatClientMonitor.h"
#include "store/QORPLMStore.h"
#include "xml/QORXMLDOM.h"

namespace {

typedef std::vector<std::string> Lines;

// The bound on each failed import and on each killed process's end is the
// behaviour under test: a fault must end them rather than leave them
// waiting. They take some tens of milliseconds, under the sanitizers too;
// the bound is no longer than the shortest of the client monitor's own
// waits (2 s between SIGTERM and SIGKILL, 5 s for a task's end, 30 s for a
// server's start), so that ending within it shows none was waited out.
const int kLimitMs = 2000;
const char kRootId[] = "ORV-ASM-BJ-M8-0001";
const HRESULT kServerGone = QOR_E_BATCH_SERVER_GONE;

Lines LinesOf(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool Holds(const Lines& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Processes started for the batch folder under "home" (the server and its
// task processes carry its parameter file on their command line).
std::vector<pid_t> BatchProcessesFor(const std::string& home) {
  std::vector<pid_t> servers = QORProcessesWithArguments({"--params " + home + "/"});
  std::vector<pid_t> tasks = QORProcessesWithArguments({"--run-task " + home + "/"});
  servers.insert(servers.end(), tasks.begin(), tasks.end());
  return servers;
}

int64_t Count(const std::string& sql) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open("", store))) return -1;
  QORPLMStore::Statement statement(*store, sql.c_str());
  return statement.Step() == S_OK ? statement.ColumnInt(0) : -1;
}

int64_t RootMappings() {
  return Count(std::string("SELECT count(*) FROM mappings WHERE external_id = '") + kRootId + "'");
}

class BatchFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORTyxHelperTestAccess::ResetStatics();
    std::filesystem::copy(QORSourceDir() + "/samples/package", _home.File("pkg"),
                          std::filesystem::copy_options::recursive);
  }
  void TearDown() override {
    // What runs at exit runs here, so that the server goes with the test.
    QORCaptureStdout quiet;
    EXPECT_EQ(0, QORTyxHelperTestAccess::Cleanup());
    quiet.Take();
    for (pid_t pid : BatchProcessesFor(Home()))
      EXPECT_TRUE(QORProcessEndsWithin(pid, kLimitMs)) << pid;
    QORTyxHelperTestAccess::ResetStatics();
  }
  std::string Home() const { return _home.path(); }
  std::string Manifest() const { return _home.File("pkg/bolt_assembly.kvdx.xml"); }

  QORTempDir _home;
  QORScopedEnv _env{"QOR_HOME", _home.path().c_str()};
  QORScopedEnv _store{"QOR_PLM_STORE", nullptr};
};

// No server can be started: the manifest is read all the same, the import
// refuses to run without a server, and nothing is left running.
TEST_F(BatchFaultsTest, ServerExecutableMissingOrBroken) {
  std::string notExecutable = _home.Write("not-executable", "#!/bin/sh\nexit 0\n");
  chmod(notExecutable.c_str(), 0644);
  struct Case {
    const char* label;
    std::string server;
  } kCases[] = {
      {"no such file", _home.File("nonexistent/QORBatchServer")},
      {"exits at once", "/bin/false"},
      {"not executable", notExecutable},
  };
  const std::string i = "=== QORTyxHelper::ImportKVDXFile ";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv server("QOR_BATCH_SERVER", c.server.c_str());
    auto start = std::chrono::steady_clock::now();
    QORTyxHelper helper;
    QORUnicodeString message("untouched");
    QORCaptureStdout capture;
    HRESULT init = helper.Initialize(Manifest().c_str());
    HRESULT hr = helper.ImportKVDXFile(message);
    Lines trace = LinesOf(capture.Take());
    EXPECT_LT(MsSince(start), kLimitMs);
    EXPECT_HR(S_OK, init);
    EXPECT_HR(E_FAIL, hr);
    EXPECT_EQ("untouched", message.ToUTF8());
    EXPECT_EQ(nullptr, QORTyxHelper::_sServerUuid);
    EXPECT_TRUE(Holds(trace, "=== QORTyxHelper::LaunchBatchServer --- out ---===")) << trace.size();
    EXPECT_FALSE(Holds(trace, "=== QORTyxHelper::LaunchBatchServer === Batch status = 3 ==="));
    EXPECT_TRUE(Holds(trace, "=== QORTyxHelper::Initialize === after SetKVDXXML OK ==="));
    EXPECT_TRUE(Holds(trace, i + "=== Batch status = 9 ==="));
    EXPECT_FALSE(Holds(trace, i + "--- calling LaunchBatchTask ---==="));
    EXPECT_EQ(i + "--- out ---===", trace.back());
    EXPECT_EQ(std::vector<pid_t>{}, BatchProcessesFor(Home()));
    EXPECT_EQ(0, QORChildProcesses());
    EXPECT_EQ(0, RootMappings());

    // The command line says so with its exit status.
    QORProgramResult run =
        QORRunProgram({QORBinaryDir() + "/qortyx", "import-package", Manifest()});
    EXPECT_EQ(1, run.exitStatus) << run.out << run.err;
    EXPECT_EQ("result: 0x80004005", LinesOf(run.out).back());
    EXPECT_EQ(std::vector<pid_t>{}, BatchProcessesFor(Home()));
  }
}

// The server started but its identity could not be kept (no memory left):
// it is stopped at once, so that nothing runs unrecorded, and once memory is
// back the import starts a server of its own and succeeds.
TEST_F(BatchFaultsTest, AServerThatCannotBeRecordedIsStopped) {
  QORTyxHelper helper;
  QORCaptureStdout capture;
  {
    QORNoMemoryForTexts noMemory;
    EXPECT_HR(E_OUTOFMEMORY, helper.RequestServerInit());
  }
  EXPECT_EQ(nullptr, QORTyxHelper::_sServerUuid);
  EXPECT_EQ(std::vector<pid_t>{}, BatchProcessesFor(Home()));
  EXPECT_EQ(0, QORChildProcesses());

  ASSERT_HR(S_OK, helper.Initialize(Manifest().c_str()));
  QORUnicodeString message;
  EXPECT_HR(S_OK, helper.ImportKVDXFile(message));
  capture.Take();
  EXPECT_EQ(1u, BatchProcessesFor(Home()).size()) << "the one server now recorded";
  EXPECT_EQ(1, RootMappings());
}

// Runs the import while its task is in the middle of it (the manifest
// opened, the store's write lock held here, so that the task waits for it)
// and kills the process that "victim" picks from the batch processes
// (server first, then the task) at that moment. Gives the import's result;
// "processes" receives the batch processes that ran then.
HRESULT ImportAndKill(QORTyxHelper& helper, const std::string& manifest, const std::string& home,
                      std::function<pid_t(const std::vector<pid_t>&)> victim,
                      std::vector<pid_t>& processes, QORUnicodeString& message, long long& ms) {
  std::unique_ptr<QORPLMStore> store;
  EXPECT_HR(S_OK, QORPLMStore::Open("", store));
  EXPECT_HR(S_OK, store->Exec("BEGIN IMMEDIATE"));
  int opened = inotify_init1(IN_CLOEXEC);
  EXPECT_LE(0, inotify_add_watch(opened, manifest.c_str(), IN_OPEN));
  std::thread killer([&] {
    // The first open of the manifest from here on is the task's.
    char event[sizeof(struct inotify_event) + NAME_MAX + 1];
    if (read(opened, event, sizeof event) <= 0) return;
    processes = BatchProcessesFor(home);
    pid_t pid = victim(processes);
    if (pid > 0) kill(pid, SIGKILL);
  });
  auto start = std::chrono::steady_clock::now();
  HRESULT hr = helper.ImportKVDXFile(message);
  ms = MsSince(start);
  // Should the task never have opened the manifest, release the killer.
  close(open(manifest.c_str(), O_RDONLY | O_CLOEXEC));
  killer.join();
  close(opened);
  EXPECT_HR(S_OK, store->Exec("ROLLBACK"));
  return hr;
}

// The task, then the server, is killed in the middle of the task: each wait
// ends with the task's failure and the killed processes are gone. The
// server goes on after its task was killed; once the server is gone, the
// next import is refused at once.
TEST_F(BatchFaultsTest, TaskOrServerKilledDuringATask) {
  QORTyxHelper helper;
  QORCaptureStdout capture;
  ASSERT_HR(S_OK, helper.Initialize(Manifest().c_str()));
  ASSERT_NE(nullptr, QORTyxHelper::_sServerUuid);
  pid_t server =
      QORBatClientMonitor::GetTheClientMonitor()->GetBatchProcessId(QORTyxHelper::_sServerUuid);
  ASSERT_GT(server, 0);
  capture.Take();

  struct Case {
    const char* label;
    bool killServer;
    int rc;        // the task's return code in the trace
    HRESULT next;  // the result of the import that follows
  } kCases[] = {
      {"task killed", false, 128 + SIGKILL, S_OK},
      {"server killed", true, QOR_BATCH_RC_SERVER_LOST, kServerGone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORCaptureStdout trace;
    std::vector<pid_t> processes;
    QORUnicodeString message("untouched");
    long long ms = 0;
    int64_t mappings = RootMappings();
    HRESULT hr = ImportAndKill(
        helper, Manifest(), Home(),
        [&](const std::vector<pid_t>& pids) {
          for (pid_t pid : pids)
            if ((pid == server) == c.killServer) return pid;
          return pid_t(0);
        },
        processes, message, ms);
    Lines lines = LinesOf(trace.Take());
    EXPECT_HR(E_FAIL, hr);
    EXPECT_LT(ms, kLimitMs);
    EXPECT_EQ("untouched", message.ToUTF8());  // the killed task wrote no return message
    EXPECT_TRUE(Holds(lines, "=== QORKVDXImportEventWatcher::OnBatchEnd --- rc = " +
                                 std::to_string(c.rc) + " ---==="));
    ASSERT_EQ(2u, processes.size()) << "the server and its task";
    for (pid_t pid : processes) {
      bool killed = c.killServer || pid != server;  // the task dies with its server
      EXPECT_EQ(killed, QORProcessEndsWithin(pid, killed ? kLimitMs : 0)) << pid;
    }
    EXPECT_EQ(mappings, RootMappings());  // nothing of the killed import

    QORCaptureStdout again;
    auto start = std::chrono::steady_clock::now();
    EXPECT_HR(c.next, helper.ImportKVDXFile(message));
    EXPECT_LT(MsSince(start), kLimitMs);
    again.Take();
  }
  // The server's own end is still to be delivered: take it, so that it
  // cannot end a wait of a later test in this process.
  int flag = 1;
  QORBatClientMonitor::GetTheClientMonitor()->WaitOnMessage(&flag, -1, 0);
  EXPECT_EQ(0, QORChildProcesses()) << "the killed server is reaped";
}

// A manifest that is not XML, is cut short or would expand entities a
// billion times, read by Initialize or only by the server's task (the file
// changed in between).
TEST_F(BatchFaultsTest, CorruptManifest) {
  std::string whole = QORReadFile(Manifest());
  const std::string truncated = whole.substr(0, whole.size() / 2);
  const std::string notXml = "PK\x03\x04 this is an archive, not a manifest\n";
  std::string entities = "<?xml version='1.0'?>\n<!DOCTYPE Package [\n<!ENTITY e0 'lol'>\n";
  for (int n = 1; n <= 9; ++n) {
    std::string previous = "&e" + std::to_string(n - 1) + ";";
    entities += "<!ENTITY e" + std::to_string(n) + " '";
    for (int k = 0; k < 10; ++k) entities += previous;
    entities += "'>\n";
  }
  const std::string bomb =
      entities + "]>\n<Package rootRefs='r'><Reference id='r' type='Product' " +
      "name='&e9;'><UniqueID External='" + kRootId + "&e9;'/></Reference>" + "</Package>\n";
  // Linear rather than nested: one 10 kB entity, referred to 3000 times in
  // the root's identifier (25 kB of manifest for a 30 MB identifier).
  std::string refs;
  for (int k = 0; k < 3000; ++k) refs += "&big;";
  const std::string linear = "<?xml version='1.0'?>\n<!DOCTYPE Package [<!ENTITY big '" +
                             std::string(10000, 'x') +
                             "'>]>\n<Package rootRefs='r'><Reference id='r' type='Product'>"
                             "<UniqueID External='" +
                             kRootId + refs + "'/></Reference></Package>\n";
  struct Case {
    const char* label;
    std::string atInitialize;  // the manifest's text when Initialize reads it
    std::string atImport;      // its text when the task reads it
    HRESULT init;
    bool taskRuns;
  } kCases[] = {
      {"not XML", notXml, notXml, QOR_E_XML_PARSE, false},
      {"truncated", truncated, truncated, QOR_E_XML_PARSE, false},
      {"truncated after Initialize", whole, truncated, S_OK, true},
      {"not XML after Initialize", whole, notXml, S_OK, true},
      {"entity expansion", bomb, bomb, QOR_E_XML_PARSE, false},
      {"entity expansion after Initialize", whole, bomb, S_OK, true},
      {"linear entity expansion", linear, linear, QOR_E_XML_PARSE, false},
      {"linear entity expansion after Initialize", whole, linear, S_OK, true},
  };
  const std::string i = "=== QORTyxHelper::ImportKVDXFile ";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    _home.Write("pkg/bolt_assembly.kvdx.xml", c.atInitialize);
    QORTyxHelper helper;
    QORUnicodeString message("untouched");
    QORCaptureStdout capture;
    auto start = std::chrono::steady_clock::now();
    HRESULT init = helper.Initialize(Manifest().c_str());
    _home.Write("pkg/bolt_assembly.kvdx.xml", c.atImport);
    HRESULT hr = helper.ImportKVDXFile(message);
    long long ms = MsSince(start);
    Lines trace = LinesOf(capture.Take());

    EXPECT_HR(c.init, init);
    EXPECT_HR(E_FAIL, hr);
    EXPECT_LT(ms, kLimitMs);
    EXPECT_EQ(c.taskRuns, Holds(trace, i + "--- calling LaunchBatchTask ---==="));
    if (c.taskRuns) {
      // The task's reasons come back as its return message.
      EXPECT_NE("untouched", message.ToUTF8());
      EXPECT_FALSE(message.IsEmpty());
    } else {
      EXPECT_EQ((Lines{i + "--- in ---===", i + "--- out ---==="}),
                Lines(trace.end() - 2, trace.end()));
      EXPECT_EQ("untouched", message.ToUTF8());
    }
    EXPECT_EQ(0, RootMappings());
    EXPECT_EQ(0, Count("SELECT count(*) FROM plm_objects WHERE origin = 'package'"));
    // Only the one server runs, whatever the rows before did.
    EXPECT_EQ(1u, BatchProcessesFor(Home()).size());
  }
}

}  // namespace
