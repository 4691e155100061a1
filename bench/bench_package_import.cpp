// The package import of 10,000, 40,000 and 100,000 components (a root
// product with an instance of each component: 2 objects, 2 links and one
// mapping row a component) as "qortyx import-package", a whole process that
// starts the batch server, reads the manifest and runs the import task,
// against its baseline in the same run: bench/package_import_baseline.py, a
// plain Python script (ElementTree parse, then the same inserts in one
// SQLite transaction). Both start from a copy of the same empty store, and
// both stores must end with the same number of rows.
//
// Prints the ratio at each size (goal at most 1.0 at 10k and 40k), how the
// cost of one more component changes from 10k-40k to 40k-100k (linear: about
// 1), and the peak memory of each side (the import's is that of qortyx, the
// batch server and its task, the largest of them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORBenchWorkloads.h"
#include "store/QORPLMStore.h"

namespace {

const char kBinDir[] = QOR_BENCH_BINARY_DIR;
const char kPython[] = "/usr/bin/python3";
const char kSite[] = "OrvaneFakeInternalContext";

struct Measures {
  std::vector<double> ours, baseline, oursCpu, baselineCpu;
  long oursPeakKiB = 0, baselinePeakKiB = 0;
};

struct Setup {
  std::string dir;
  std::string emptyStore;  // the schema and nothing else
  std::map<int, Measures> bySize;
  bool failed = false;
};

Setup& Bench() {
  static Setup* setup = new Setup;
  return *setup;
}

// The manifest of "components" components, written once per size.
std::string Manifest(int components) {
  std::string path = Bench().dir + "/package-" + std::to_string(components) + ".kvdx.xml";
  if (std::filesystem::exists(path)) return path;
  QORBenchWriteManifest(path, components);
  return path;
}

// A fresh folder holding a copy of the empty store.
std::string FreshStore(const std::string& name) {
  std::string folder = Bench().dir + "/" + name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(Bench().emptyStore, folder + "/plm.db");
  return folder;
}

std::string Rows(const std::string& store) {
  std::unique_ptr<QORPLMStore> opened;
  if (FAILED(QORPLMStore::Open(store, opened))) return "no store";
  std::string rows;
  for (const char* table : {"plm_objects", "plm_links", "mappings"}) {
    QORPLMStore::Statement count(*opened, (std::string("SELECT count(*) FROM ") + table).c_str());
    rows += std::string(rows.empty() ? "" : " ") + table + " " +
            (count.Step() == S_OK ? std::to_string(count.ColumnInt(0)) : "?");
  }
  return rows;
}

QORBenchChild RunOurs(const std::string& manifest) {
  std::string home = FreshStore("ours");
  setenv("QOR_HOME", home.c_str(), 1);
  setenv("QOR_PLM_STORE", (home + "/plm.db").c_str(), 1);
  QORBenchChild child = QORBenchRun({std::string(kBinDir) + "/qortyx", "import-package", manifest},
                                    Bench().dir + "/ours.out");
  if (child.status != 0)
    fprintf(stderr, "qortyx import-package failed: see %s/ours.out\n", Bench().dir.c_str());
  return child;
}

QORBenchChild RunBaseline(const std::string& manifest) {
  std::string home = FreshStore("baseline");
  return QORBenchRun({kPython, QOR_BENCH_SOURCE_DIR "/bench/package_import_baseline.py", manifest,
                      home + "/plm.db", kSite});
}

// Each iteration runs both sides, in turn first, so that both see the same
// load; the iteration's time is the import's.
void BM_PackageImport(benchmark::State& state) {
  int components = static_cast<int>(state.range(0));
  std::string manifest = Manifest(components);
  Measures& m = Bench().bySize[components];
  bool oursFirst = true;
  for (auto _ : state) {
    QORBenchChild ours, baseline;
    QORBenchAlternate(
        oursFirst, [&] { ours = RunOurs(manifest); }, [&] { baseline = RunBaseline(manifest); });
    if (ours.status != 0 || baseline.status != 0) {
      state.SkipWithError(ours.status != 0 ? "the import failed" : "the baseline failed");
      Bench().failed = true;
      break;
    }
    std::string oursRows = Rows(Bench().dir + "/ours/plm.db");
    std::string baselineRows = Rows(Bench().dir + "/baseline/plm.db");
    if (oursRows != baselineRows) {
      fprintf(stderr, "different rows: import %s, baseline %s\n", oursRows.c_str(),
              baselineRows.c_str());
      state.SkipWithError("the two stores differ");
      Bench().failed = true;
      break;
    }
    state.SetIterationTime(ours.seconds);
    m.ours.push_back(ours.seconds);
    m.baseline.push_back(baseline.seconds);
    m.oursCpu.push_back(ours.cpuSeconds);
    m.baselineCpu.push_back(baseline.cpuSeconds);
    m.oursPeakKiB = std::max(m.oursPeakKiB, ours.maxRssKiB);
    m.baselinePeakKiB = std::max(m.baselinePeakKiB, baseline.maxRssKiB);
  }
  state.counters["peak_MiB"] = m.oursPeakKiB / 1024.0;
}
BENCHMARK(BM_PackageImport)
    ->Arg(10000)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageImport)
    ->Arg(40000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageImport)
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintResults() {
  std::map<int, Measures>& bySize = Bench().bySize;
  for (auto& [components, m] : bySize) {
    std::string work = "package import, " + std::to_string(components) + " components";
    double goal = components <= 40000 ? 1.0 : 0;  // the goal holds at 10k and 40k
    QORBenchPrintRatio(work.c_str(), "qortyx import-package", QORBenchMedian(m.ours),
                       "python baseline", QORBenchMedian(m.baseline), goal);
    QORBenchPrintRatio((work + ", CPU time").c_str(), "qortyx import-package",
                       QORBenchMedian(m.oursCpu), "python baseline", QORBenchMedian(m.baselineCpu),
                       0);
    printf("%s: peak memory %.1f MiB, python baseline %.1f MiB\n", work.c_str(),
           m.oursPeakKiB / 1024.0, m.baselinePeakKiB / 1024.0);
  }
  if (bySize.count(10000) && bySize.count(40000) && bySize.count(100000)) {
    // What one more component costs, between the sizes.
    double t10 = QORBenchMedian(bySize[10000].ours), t40 = QORBenchMedian(bySize[40000].ours),
           t100 = QORBenchMedian(bySize[100000].ours);
    double early = (t40 - t10) / 30000, late = (t100 - t40) / 60000;
    printf(
        "package import, growth: %.1f us a component from 10k to 40k, %.1f us from 40k to "
        "100k: ratio %.2f (linear: about 1)\n",
        early * 1e6, late * 1e6, early > 0 ? late / early : 0);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (access(kPython, X_OK) != 0) {
    fprintf(stderr, "bench_package_import: %s is missing (./run bench installs it)\n", kPython);
    return 1;
  }
  char pattern[] = "/tmp/qortyx-bench-package.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  Bench().dir = pattern;
  Bench().emptyStore = Bench().dir + "/empty.db";
  {
    std::unique_ptr<QORPLMStore> store;
    if (FAILED(QORPLMStore::Open(Bench().emptyStore, store))) {
      fprintf(stderr, "bench_package_import: cannot make the empty store\n");
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintResults();
  benchmark::Shutdown();
  std::filesystem::remove_all(Bench().dir);
  return Bench().failed ? 1 : 0;
}
