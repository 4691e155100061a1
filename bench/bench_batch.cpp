// The batch platform: the round trip of a one-object import task on a
// running server (StartBatch to its end notification) against starting and
// reaping /bin/true, and the import of a 10,000-object package.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "batch/QORBatClientMonitor.h"

extern char** environ;

namespace {

// A QOR_HOME of its own for the whole run, removed at exit.
struct BenchHome {
  BenchHome() {
    char pattern[] = "/tmp/qortyx-bench.XXXXXX";
    path = mkdtemp(pattern);
    setenv("QOR_HOME", path.c_str(), 1);
    setenv("QOR_PLM_STORE", (path + "/plm.db").c_str(), 1);
    setenv("QOR_BATCH_SERVER", QOR_BENCH_HELPER_DIR "/QORBatchServer", 1);
  }
  ~BenchHome() {
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
  }
  void ResetStore() const {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + "/plm.db" + suffix).c_str());
  }
  std::string path;
};

BenchHome& Home() {
  static BenchHome home;
  return home;
}

std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = Home().path + "/" + name;
  std::ofstream(path) << text;
  return path;
}

std::string Parameters(const std::string& manifest) {
  std::unique_ptr<QORPLMBatch> batch(QORPLMBatch::Create("KVDXImportExportBatch"));
  auto set = [&](const char* key, const std::string& value) {
    QORListValQORUnicodeString values;
    values.Append(QORUnicodeString(value));
    batch->SetApplicativeParameters(key, values);
  };
  set("ProcessingType", "Import");
  set("MetaDataFile", manifest);
  set("SiteID", "OrvaneFakeInternalContext");
  set("AuthoringCAD", "NativeCAD");
  QORUnicodeString path;
  batch->FillXmlFile(QORUnicodeString(), path);
  return path.ToUTF8();
}

// A package of one root product, "parts" components with an identifier and a
// representation each, and an instance of each in the root: 1 + 3 * parts
// objects.
std::string Package(int parts) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<Package rootRefs=\"root\">\n"
      "<Reference id=\"root\" type=\"Product\" name=\"Root\">"
      "<UniqueID External=\"EXT-ROOT\"/>\n";
  for (int i = 0; i < parts; ++i)
    xml += "<Instance id=\"inst-" + std::to_string(i) + "\" ref=\"part-" + std::to_string(i) +
           "\"/>\n";
  xml += "</Reference>\n";
  for (int i = 0; i < parts; ++i) {
    std::string n = std::to_string(i);
    xml += "<Reference id=\"part-" + n + "\" type=\"Component\" name=\"Part " + n +
           "\"><UniqueID External=\"EXT-" + n + "\"/><Representation id=\"rep-" + n +
           "\" name=\"Shape " + n + "\"/></Reference>\n";
  }
  return xml + "</Package>\n";
}

// The monitor's server for the run, and a way to wait for one task's end.
class Runner : public QORBaseUnknown {
 public:
  Runner() {
    AddCallback(this, GetBatchPublisherWNZ(), QORBatchEndNotifWNZ::ClassName(), &Runner::OnEnd,
                nullptr);
    std::string params = Parameters("");
    char uuid[QOR_BATCH_UUID_SIZE] = {};
    ok = SUCCEEDED(monitor->StartBatch(params.c_str(), uuid, nullptr, QORBatchTypeServer, nullptr,
                                       -1, nullptr, 1));
    server = uuid;
  }
  void Stop() {
    RemoveSubscriberCallbacks(this, nullptr);
    if (ok) monitor->KillBatch(server.c_str(), 0);
  }
  // Runs one task; false when it failed.
  bool Run(const std::string& params) {
    char uuid[QOR_BATCH_UUID_SIZE] = {};
    if (FAILED(monitor->StartBatch(params.c_str(), uuid, nullptr, QORBatchTypeTask, nullptr, -1,
                                   server.c_str(), 1)))
      return false;
    awaited = uuid;
    flag = 0;
    int rc = -1;
    return SUCCEEDED(monitor->WaitOnMessage(&flag, 60000, 0)) &&
           SUCCEEDED(monitor->GetBatchReturnCode(uuid, rc)) && rc == 0;
  }

  QORBatClientMonitor* monitor = QORBatClientMonitor::GetTheClientMonitor();
  std::string server;
  bool ok = false;

 private:
  void OnEnd(const char*, QORPublisher*, QORNotification* n, void*, QORCallbackId) {
    if (awaited == static_cast<QORBatchNotification*>(n)->GetBatchUuid()) flag = 1;
  }
  std::string awaited;
  int flag = 0;
};

void BM_TaskRoundTrip_OneObjectImport(benchmark::State& state) {
  Home();
  std::string params = Parameters(WriteFile("one.xml", Package(0)));
  Runner* runner = new Runner;
  if (!runner->ok) state.SkipWithError("the batch server did not start");
  for (auto _ : state)
    if (runner->ok && !runner->Run(params)) state.SkipWithError("the task failed");
  runner->Stop();
  runner->Release();
}
BENCHMARK(BM_TaskRoundTrip_OneObjectImport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnAndReapBinTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_SpawnAndReapBinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import10000Objects(benchmark::State& state) {
  Home();
  const int parts = 3333;  // 1 + 3 * 3333 = 10,000 objects
  std::string params = Parameters(WriteFile("big.xml", Package(parts)));
  Runner* runner = new Runner;
  if (!runner->ok) state.SkipWithError("the batch server did not start");
  for (auto _ : state) {
    state.PauseTiming();
    Home().ResetStore();
    state.ResumeTiming();
    if (runner->ok && !runner->Run(params)) state.SkipWithError("the task failed");
  }
  runner->Stop();
  runner->Release();
  state.counters["objects/s"] =
      benchmark::Counter(1.0 + 3.0 * parts, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Import10000Objects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
