// The client monitor with the real QORBatchServer processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "QORBatchFixture.h"
#include "store/QORPLMStore.h"

namespace {

std::string SampleManifest() { return QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml"; }

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

int64_t Count(const char* sql) {
  std::unique_ptr<QORPLMStore> store;
  EXPECT_HR(S_OK, QORPLMStore::Open("", store));
  QORPLMStore::Statement s(*store, sql);
  EXPECT_HR(S_OK, s.Step());
  return s.ColumnInt(0);
}

// Waits up to "ms" for process "pid" (not necessarily our child) to exit.
bool WaitForExit(pid_t pid, int ms) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  struct pollfd p = {fd, POLLIN, 0};
  bool exited = poll(&p, 1, ms) == 1;
  close(fd);
  return exited;
}

TEST_F(QORBatchTest, ServerRunsTheSampleImportAndReportsEachStepInOrder) {
  std::string server = StartServer();
  ASSERT_EQ(32u, server.size());
  QORBatchStatus status = 0;
  EXPECT_HR(S_OK, monitor->GetBatchStatus(server.c_str(), status));
  EXPECT_EQ(QORBatchStarted, status);
  int code = 0;
  EXPECT_HR(E_FAIL, monitor->GetBatchReturnCode(server.c_str(), code));

  // With the flag already set, the wait delivers what has arrived and returns.
  int set = 1;
  EXPECT_HR(S_OK, monitor->WaitOnMessage(&set, -1, 0));
  ASSERT_EQ(1u, recorder->seen.size());
  EXPECT_EQ((QORSeenNotification{"step", server, QORBatchStarted, -1}), recorder->seen[0]);
  recorder->seen.clear();

  std::string report;
  std::string task = StartTask(server, ImportParameters(SampleManifest(), &report));
  EXPECT_HR(S_OK, monitor->GetBatchStatus(task.c_str(), status));
  EXPECT_EQ(QORBatchSubmitted, status);
  ASSERT_HR(S_OK, WaitForEnd(task));
  std::vector<QORSeenNotification> expected = {{"step", task, QORBatchRunning, -1},
                                               {"end", task, QORBatchEnded, 0}};
  EXPECT_EQ(expected, recorder->seen);

  // Four references, three instances, three representations; seven
  // identifiers; each instance links twice, each representation once.
  EXPECT_EQ(10, Count("SELECT count(*) FROM plm_objects WHERE origin = 'package'"));
  EXPECT_EQ(9, Count("SELECT count(*) FROM plm_links"));
  EXPECT_EQ(3, Count("SELECT count(*) FROM plm_object_files"));
  EXPECT_EQ(
      7, Count("SELECT count(*) FROM mappings WHERE component_type = 'KVDXXML' AND complete = 1"));
  EXPECT_EQ(
      1, Count("SELECT count(*) FROM mappings m JOIN plm_objects o USING (physical_id)"
               " WHERE m.external_id = 'ORV-ASM-BJ-M8-0001' AND o.package_element_id = 'ref-joint'"
               " AND o.type = 'Product' AND m.site_id = 'OrvaneFakeInternalContext'"));
  EXPECT_NE(std::string::npos, QORReadFile(report).find("return code: 0\n"));
  EXPECT_FALSE(FileExists(FolderOf(report) + "/KVGReturnMessage.txt"));

  // Killing the server ends it; its end is the next notification.
  recorder->seen.clear();
  pid_t pid = monitor->GetBatchProcessId(server.c_str());
  EXPECT_GT(pid, 0);
  EXPECT_HR(S_OK, monitor->KillBatch(server.c_str(), 0));
  EXPECT_EQ(0, monitor->GetBatchProcessId(server.c_str()));
  EXPECT_HR(S_OK, WaitForEnd(server));
  ASSERT_EQ(1u, recorder->seen.size());
  EXPECT_EQ("end", recorder->seen[0].kind);
  EXPECT_EQ(QORBatchKilled, recorder->seen[0].status);
  // Nothing is left to wait on.
  int flag = 0;
  EXPECT_HR(QOR_E_BATCH_NOTHING, monitor->WaitOnMessage(&flag, -1, 0));
}

TEST_F(QORBatchTest, FailedTaskLeavesItsReasonsBesideTheReportAndNothingInTheStore) {
  std::string manifest = _dir.Write("pkg/broken.xml",
                                    "<Package rootRefs=\"r\">\n"
                                    "  <Reference id=\"r\"><UniqueID External=\"E-1\"/>\n"
                                    "    <Instance id=\"i\" ref=\"nope\"/>\n"
                                    "  </Reference>\n"
                                    "</Package>\n");
  std::string server = StartServer();
  std::string report;
  std::string task = StartTask(server, ImportParameters(manifest, &report));
  ASSERT_HR(S_OK, WaitForEnd(task));
  int code = 0;
  EXPECT_HR(S_OK, monitor->GetBatchReturnCode(task.c_str(), code));
  EXPECT_EQ(2, code);
  EXPECT_EQ("line 3: Instance \"i\" refers to unknown id \"nope\"\n",
            QORReadFile(FolderOf(report) + "/KVGReturnMessage.txt"));
  EXPECT_EQ(0, Count("SELECT count(*) FROM plm_objects"));

  // The same description run again successfully takes the stale message away.
  _dir.Write("pkg/broken.xml", "<Package><Reference id=\"r\"/></Package>");
  task = StartTask(server, ImportParameters(manifest));
  ASSERT_HR(S_OK, WaitForEnd(task));
  EXPECT_HR(S_OK, monitor->GetBatchReturnCode(task.c_str(), code));
  EXPECT_EQ(0, code);
}

// Holds the store's write lock while it lives, so that an import task
// waits in the middle of its import (after reading its manifest, before its
// first write) until the lock is released or the task is killed: a task that
// is reliably "in the middle". The store's busy wait is made long enough
// that no load on the machine ends the wait first; servers started while
// the hold lives pass it on to their tasks.
class StoreWriteHold {
 public:
  StoreWriteHold() : _busyTimeout("QOR_PLM_BUSY_TIMEOUT", "300") {
    EXPECT_HR(S_OK, QORPLMStore::Open("", _store));
    if (_store) {
      EXPECT_HR(S_OK, _store->Exec("BEGIN IMMEDIATE"));
    }
  }
  ~StoreWriteHold() { Release(); }
  void Release() {
    if (_store) {
      EXPECT_HR(S_OK, _store->Exec("ROLLBACK"));
    }
    _store.reset();
  }

 private:
  QORScopedEnv _busyTimeout;
  std::unique_ptr<QORPLMStore> _store;
};

TEST_F(QORBatchTest, ServerDeathEndsItsUnfinishedTasksBeforeItsOwnEnd) {
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));  // the orphaned task comes to us
  StoreWriteHold hold;
  std::string server = StartServer();
  std::string task = StartTask(server, ImportParameters(SampleManifest()));
  std::string queued = StartTask(server, ImportParameters(SampleManifest()));
  ASSERT_HR(S_OK, WaitUntilRunning(task));
  recorder->seen.clear();

  pid_t pid = monitor->GetBatchProcessId(server.c_str());
  ASSERT_EQ(0, kill(pid, SIGKILL));
  ASSERT_HR(S_OK, WaitForEnd(server));
  std::vector<QORSeenNotification> expected = {
      {"end", task, QORBatchEnded, QOR_BATCH_RC_SERVER_LOST},
      {"end", queued, QORBatchEnded, QOR_BATCH_RC_SERVER_LOST},
      {"end", server, QORBatchEnded, 128 + SIGKILL}};
  EXPECT_EQ(expected, recorder->seen);
  _servers.clear();
  int orphan;
  EXPECT_GT(waitpid(-1, &orphan, 0), 0);  // the task died with its server
  EXPECT_HR(
      QOR_E_BATCH_SERVER_GONE,
      monitor->StartBatch(ImportParameters(SampleManifest()).c_str(), std::vector<char>(33).data(),
                          nullptr, QORBatchTypeTask, nullptr, -1, server.c_str(), 1));
}

TEST_F(QORBatchTest, KillBatchEndsATaskAndTheServerGoesOn) {
  StoreWriteHold hold;
  std::string server = StartServer();
  std::string task = StartTask(server, ImportParameters(SampleManifest()));
  ASSERT_HR(S_OK, WaitUntilRunning(task));
  EXPECT_HR(S_OK, monitor->KillBatch(task.c_str(), 0));
  int code = 0;
  EXPECT_HR(S_OK, monitor->GetBatchReturnCode(task.c_str(), code));
  EXPECT_EQ(QOR_BATCH_RC_KILLED, code);
  QORBatchStatus status = 0;
  EXPECT_HR(S_OK, monitor->GetBatchStatus(task.c_str(), status));
  EXPECT_EQ(QORBatchKilled, status);
  EXPECT_HR(S_OK, monitor->KillBatch(task.c_str(), 0));  // already ended
  EXPECT_HR(E_INVALIDARG, monitor->KillBatch("0123", 0));

  hold.Release();
  std::string next = StartTask(server, ImportParameters(SampleManifest()));
  ASSERT_HR(S_OK, WaitForEnd(next));
  EXPECT_HR(S_OK, monitor->GetBatchReturnCode(next.c_str(), code));
  EXPECT_EQ(0, code);
}

TEST_F(QORBatchTest, ServerEndsWhenItsClientIsKilled) {
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  pid_t client = fork();
  if (client == 0) {
    close(pipeFds[0]);
    std::string server = StartServer();
    int pid = monitor->GetBatchProcessId(server.c_str());
    if (write(pipeFds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  int serverPid = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof serverPid), read(pipeFds[0], &serverPid, sizeof serverPid));
  close(pipeFds[0]);
  ASSERT_GT(serverPid, 0);
  ASSERT_EQ(0, kill(client, SIGKILL));
  ASSERT_EQ(client, waitpid(client, nullptr, 0));
  // The server's end is the behaviour: its channel closes with the client;
  // the bound leaves room for a loaded machine.
  ASSERT_TRUE(WaitForExit(serverPid, 5000)) << "the server outlived its client";
  int status = 0;
  ASSERT_EQ(serverPid, waitpid(serverPid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(QORBatchTest, DeleteLogsRemovesTheServerLogAndItsTasksLogs) {
  std::string server = StartServer();
  std::string task = StartTask(server, ImportParameters(SampleManifest()));
  ASSERT_HR(S_OK, WaitForEnd(task));
  std::string serverLog = QORBatchLogWNZ::GetLogPath(server.c_str());
  std::string taskLog = QORBatchLogWNZ::GetLogPath(task.c_str());
  EXPECT_NE(std::string::npos,
            QORReadFile(serverLog).find("task " + task + " ended, return code 0"));
  EXPECT_NE(std::string::npos, QORReadFile(taskLog).find("objects"));
  QORBatchLogWNZ::DeleteLogs(server.c_str());
  EXPECT_FALSE(FileExists(serverLog));
  EXPECT_FALSE(FileExists(taskLog));
  // Names that are not UUIDs reach no file.
  EXPECT_EQ("", QORBatchLogWNZ::GetLogPath("../plm"));
  QORBatchLogWNZ::DeleteLogs("../plm");
  QORBatchLogWNZ::DeleteLogs(nullptr);
}

TEST_F(QORBatchTest, BatchWindowShowsTheOutputOnTheClientsStandardError) {
  struct Case {
    const char* label;
    int noWindow;
    bool shown;
  };
  const Case kCases[] = {{"window asked (0)", 0, true}, {"no window (1)", 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string captured = _dir.File(std::string("stderr-") + std::to_string(c.noWindow));
    int saved = dup(2);
    int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    close(file);
    std::string server = StartServer(c.noWindow);
    std::string task = StartTask(server, ImportParameters(SampleManifest()), c.noWindow);
    HRESULT hr = WaitForEnd(task);
    monitor->KillBatch(server.c_str(), 0);
    dup2(saved, 2);
    close(saved);
    ASSERT_HR(S_OK, hr);
    std::string line = "task " + task + ": return code 0";
    EXPECT_EQ(c.shown, QORReadFile(captured).find(line) != std::string::npos);
    EXPECT_NE(std::string::npos, QORReadFile(QORBatchLogWNZ::GetLogPath(task.c_str())).find(line));
  }
}

TEST_F(QORBatchTest, StartFailuresAreReportedAndLeaveNothingRunning) {
  struct Case {
    const char* label;
    const char* server;  // QOR_BATCH_SERVER, null: the real one
    bool validParameters;
    HRESULT hr;
  };
  const Case kCases[] = {
      {"server exits at once", "/bin/false", true, QOR_E_BATCH_START},
      {"no such server", "/nonexistent/QORBatchServer", true, QOR_E_BATCH_START},
      {"unreadable server parameters", nullptr, false, QOR_E_BATCH_START},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv exe("QOR_BATCH_SERVER",
                     c.server ? c.server : (QORHelperDir() + "/QORBatchServer").c_str());
    std::string params = c.validParameters ? Parameters({}) : _dir.Write("bad.xml", "not xml");
    char uuid[QOR_BATCH_UUID_SIZE] = {};
    EXPECT_HR(c.hr, monitor->StartBatch(params.c_str(), uuid, nullptr, QORBatchTypeServer, nullptr,
                                        -1, nullptr, 1));
    EXPECT_STREQ("", uuid);
  }
  char uuid[QOR_BATCH_UUID_SIZE] = {};
  EXPECT_HR(E_INVALIDARG,
            monitor->StartBatch("", uuid, nullptr, QORBatchTypeServer, nullptr, -1, nullptr, 1));
  EXPECT_HR(E_INVALIDARG, monitor->StartBatch("p.xml", uuid, nullptr, QORBatchTypeTask, nullptr, -1,
                                              "NOSUCHSERVER", 1));
  EXPECT_HR(E_INVALIDARG, monitor->WaitOnMessage(nullptr, -1, 0));
  int flag = 0;
  EXPECT_HR(QOR_E_BATCH_NOTHING, monitor->WaitOnMessage(&flag, -1, 0));
  QORBatchStatus status;
  EXPECT_HR(E_INVALIDARG, monitor->GetBatchStatus("NOSUCHBATCH", status));
}

TEST_F(QORBatchTest, TasksRunOneAtATimeInTheOrderGiven) {
  std::string server = StartServer();
  std::string params = ImportParameters(SampleManifest());
  std::string first = StartTask(server, params);
  std::string second = StartTask(server, params);
  ASSERT_HR(S_OK, WaitForEnd(second));
  std::vector<QORSeenNotification> tasks;
  for (const QORSeenNotification& n : recorder->seen)
    if (n.uuid != server) tasks.push_back(n);
  std::vector<QORSeenNotification> expected = {{"step", first, QORBatchRunning, -1},
                                               {"end", first, QORBatchEnded, 0},
                                               {"step", second, QORBatchRunning, -1},
                                               {"end", second, QORBatchEnded, 0}};
  EXPECT_EQ(expected, tasks);
}

TEST_F(QORBatchTest, InitializeMonitoringPreparesTheBatchFolder) {
  EXPECT_HR(S_OK, monitor->InitializeMonitoring(nullptr));
  struct stat st;
  ASSERT_EQ(0, stat(_dir.File("home/batch/logs").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_HR(S_OK, monitor->InitializeMonitoring(nullptr));  // again: nothing changes

  QORScopedEnv blocked("QOR_HOME", _dir.Write("plain-file", "x").c_str());
  EXPECT_HR(QORResultFromErrno(ENOTDIR), monitor->InitializeMonitoring(nullptr));
}

}  // namespace
