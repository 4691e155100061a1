// Identifier completion as whole processes: `qortyx complete -`, the
// identifiers on its standard input, against one query of the sqlite3 shell
// that gives the same rows (each identifier's physical identifier, or an
// empty row where there is none), at 1,000, 10,000 and 100,000 identifiers.
// The store holds 100,000 objects, web and package imports; a tenth of the
// identifiers asked for are in no store. Each iteration runs both sides, in
// alternating order, so that both see the same machine; the ratios are of
// the medians. Before measuring, both outputs must give the same rows.
// Then the start-up of each alone (`qortyx --help`, the shell's `SELECT 1`),
// and one run of 1,000,000 identifiers with its time and peak memory against
// the shell's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORBenchWorkloads.h"
#include "store/QORPLMStore.h"

namespace {

const char kQortyx[] = QOR_BENCH_BINARY_DIR "/qortyx";
const char kShell[] = "/usr/bin/sqlite3";
const int kStoreObjects = 100000;
const int kSizes[] = {1000, 10000, 100000};

struct Timings {
  std::vector<double> ours, baseline, oursCpu, baselineCpu;
};

// The run's folder, store and inputs, made once.
struct Setup {
  std::string folder, store;
  std::vector<std::string> stored;  // physical identifiers in the store
  bool ok = false;
  std::string error;
};

std::string Id(std::mt19937_64& random) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (int half = 0; half < 2; ++half) {
    uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) id += kHex[bits & 15];
  }
  return id;
}


std::string IdsFile(int count) { return "ids-" + std::to_string(count) + ".txt"; }
std::string QueryFile(int count) { return "query-" + std::to_string(count) + ".sql"; }

// "count" identifiers in a random order, nine in ten of them stored: one a
// line for qortyx, and the shell's query over the same list.
void WriteInputs(Setup& s, std::mt19937_64& random, int count) {
  std::vector<std::string> ids(s.stored.begin(), s.stored.begin() + count - count / 10);
  while (static_cast<int>(ids.size()) < count) ids.push_back(Id(random));
  std::shuffle(ids.begin(), ids.end(), random);
  std::string lines, values;
  for (const std::string& id : ids) {
    lines += id + "\n";
    values += (values.empty() ? "('" : ",('") + id + "')";
  }
  QORBenchWriteText(s.folder + "/" + IdsFile(count), lines);
  QORBenchWriteText(s.folder + "/" + QueryFile(count),
            "WITH ids(id) AS (VALUES " + values +
                ") SELECT o.physical_id FROM ids LEFT JOIN plm_objects o"
                " ON o.physical_id = ids.id AND o.origin IN ('web', 'package');\n");
}

Setup& TheSetup() {
  static Setup s = [] {
    Setup s;
    char pattern[] = "/tmp/bench-completion.XXXXXX";
    s.folder = mkdtemp(pattern);
    s.store = s.folder + "/plm.db";
    setenv("QOR_PLM_STORE", s.store.c_str(), 1);
    std::unique_ptr<QORPLMStore> store;
    if (FAILED(QORPLMStore::Open(s.store, store, &s.error))) return s;
    std::mt19937_64 random(20261224);
    {
      QORPLMStore::Transaction tx(*store);
      QORPLMStore::Statement insert(
          *store, "INSERT INTO plm_objects (physical_id, type, name, origin) VALUES (?, ?, ?, ?)");
      for (int i = 0; i < kStoreObjects; ++i) {
        s.stored.push_back(Id(random));
        insert.Bind(1, s.stored.back())
            .Bind(2, i % 3 ? "Component" : "Product")
            .Bind(3, "Part " + std::to_string(i))
            .Bind(4, i % 2 ? "web" : "package");
        if (FAILED(insert.Run())) {
          s.error = store->LastError();
          return s;
        }
        insert.Reset();
      }
      if (FAILED(tx.Commit())) {
        s.error = store->LastError();
        return s;
      }
    }
    std::shuffle(s.stored.begin(), s.stored.end(), random);
    for (int count : kSizes) WriteInputs(s, random, count);
    s.ok = true;
    return s;
  }();
  return s;
}

std::vector<std::string> Ours() { return {kQortyx, "complete", "-"}; }
std::vector<std::string> Baseline() { return {kShell, "-batch", TheSetup().store}; }
std::string In(const std::vector<std::string>& args, int count) {
  return TheSetup().folder + "/" + (args[0] == kQortyx ? IdsFile(count) : QueryFile(count));
}

// Both sides give the same rows: "plmid: ID" for a row "ID", "plmid:
// QORPLMID_Null" for an empty one, and qortyx's result line last.
bool SameRows(int count, std::string& why) {
  const Setup& s = TheSetup();
  std::string oursOut = s.folder + "/ours.out", theirsOut = s.folder + "/theirs.out";
  if (QORBenchRun(Ours(), oursOut, In(Ours(), count)).status != 0 ||
      QORBenchRun(Baseline(), theirsOut, In(Baseline(), count)).status != 0) {
    why = "a program failed";
    return false;
  }
  return QORBenchSameCompletionRows(oursOut, theirsOut, count, why);
}

Timings g_sizes[3];
Timings g_startUp;

// One pair per iteration, the first of them alternating; the iteration's
// time is qortyx's.
void Pairs(benchmark::State& state, const std::vector<std::string>& ours, const std::string& oursIn,
           const std::vector<std::string>& baseline, const std::string& baselineIn,
           Timings& times) {
  bool oursFirst = true;
  for (auto _ : state) {
    QORBenchChild a, b;
    QORBenchAlternate(
        oursFirst, [&] { a = QORBenchRun(ours, "/dev/null", oursIn); },
        [&] { b = QORBenchRun(baseline, "/dev/null", baselineIn); });
    if (a.status != 0 || b.status != 0) state.SkipWithError("a program failed");
    times.ours.push_back(a.seconds);
    times.baseline.push_back(b.seconds);
    times.oursCpu.push_back(a.cpuSeconds);
    times.baselineCpu.push_back(b.cpuSeconds);
    state.SetIterationTime(a.seconds);
  }
  state.counters["baseline_ms"] = QORBenchMedian(times.baseline) * 1000;
  state.counters["ratio"] = QORBenchMedian(times.ours) / QORBenchMedian(times.baseline);
}

void BM_Completion(benchmark::State& state) {
  int index = static_cast<int>(state.range(0));
  int count = kSizes[index];
  Pairs(state, Ours(), In(Ours(), count), Baseline(), In(Baseline(), count), g_sizes[index]);
}

void BM_StartUp(benchmark::State& state) {
  Pairs(state, {kQortyx, "--help"}, "", {kShell, "-batch", TheSetup().store, "SELECT 1"}, "",
        g_startUp);
}

BENCHMARK(BM_Completion)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_Completion)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Completion)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_StartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Lets the kernel count this process's peak memory from now: a child
// started with posix_spawn begins in this process's address space, whose
// peak it would otherwise carry into the child's.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One run of a million identifiers: every stored one and 900,000 that are
// in no store, one a line, with its time and peak memory. The peak goes
// against an absolute goal (200 MiB, about six times the identifiers' own
// 32 MB) and against the sqlite3 shell giving the same rows: the query of
// the smaller sizes (the identifiers as a VALUES list) and, for comparison
// only, the identifiers imported into a temporary table of the shell
// (.import), which streams them.
bool OneMillion() {
  Setup& s = TheSetup();
  std::string in = s.folder + "/ids-1000000.txt", out = s.folder + "/million.out";
  std::string query = s.folder + "/query-1000000.sql", imported = s.folder + "/import-1000000.sql";
  {
    std::mt19937_64 random(1000000);
    std::vector<std::string> ids = s.stored;
    while (ids.size() < 1000000) ids.push_back(Id(random));
    std::shuffle(ids.begin(), ids.end(), random);
    std::ofstream lines(in, std::ios::binary), values(query, std::ios::binary);
    values << "WITH ids(id) AS (VALUES ";
    for (size_t i = 0; i < ids.size(); ++i) {
      lines << ids[i] << "\n";
      values << (i ? ",('" : "('") << ids[i] << "')";
    }
    values << ") SELECT o.physical_id FROM ids LEFT JOIN plm_objects o"
              " ON o.physical_id = ids.id AND o.origin IN ('web', 'package');\n";
    std::ofstream(imported, std::ios::binary)
        << "CREATE TEMP TABLE ids(id TEXT);\n.import " << in
        << " ids\nSELECT o.physical_id FROM ids LEFT JOIN plm_objects o"
           " ON o.physical_id = ids.id AND o.origin IN ('web', 'package') ORDER BY ids.rowid;\n";
  }
  ResetPeakMemory();
  QORBenchChild run = QORBenchRun({kQortyx, "complete", "-"}, out, in);
  ResetPeakMemory();
  QORBenchChild shell = QORBenchRun(Baseline(), s.folder + "/million-shell.out", query);
  ResetPeakMemory();
  QORBenchChild streamed = QORBenchRun(Baseline(), s.folder + "/million-import.out", imported);
  std::string text = QORBenchReadText(out);
  long lineCount = std::count(text.begin(), text.end(), '\n');
  long found = 0;
  for (size_t at = text.find("plmid: "); at != std::string::npos; at = text.find("plmid: ", at + 1))
    if (text.compare(at + 7, 13, "QORPLMID_Null") != 0) ++found;
  printf(
      "completion, 1,000,000 ids: qortyx complete - %.0f ms, peak %ld MiB, %ld lines, %ld found; "
      "sqlite3 query %.0f ms, peak %ld MiB; sqlite3 .import %.0f ms, peak %ld MiB\n",
      run.seconds * 1000, run.maxRssKiB / 1024, lineCount, found, shell.seconds * 1000,
      shell.maxRssKiB / 1024, streamed.seconds * 1000, streamed.maxRssKiB / 1024);
  double peakMiB = run.maxRssKiB / 1024.0;
  QORBenchPrintAmountRatio("completion, 1,000,000 ids, peak memory", "qortyx complete -", peakMiB,
                           "the goal", 200, "MiB", 1.0);
  QORBenchPrintAmountRatio("completion, 1,000,000 ids, peak memory against sqlite3",
                           "qortyx complete -", peakMiB, "sqlite3 query",
                           shell.maxRssKiB / 1024.0, "MiB", 1.0);
  QORBenchPrintAmountRatio("completion, 1,000,000 ids, peak memory against sqlite3 .import",
                           "qortyx complete -", peakMiB, "sqlite3 .import",
                           streamed.maxRssKiB / 1024.0, "MiB", 0);
  return run.status == 0 && shell.status == 0 && streamed.status == 0 && lineCount == 1000001 &&
         found == kStoreObjects;
}

std::string Work(int count) {
  std::string digits = std::to_string(count);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return "completion, " + digits + " ids";
}

void PrintRatios() {
  for (int i = 0; i < 3; ++i) {
    const Timings& t = g_sizes[i];
    double goal = kSizes[i] == 100000 ? 1.30 : 2.00;
    std::string work = Work(kSizes[i]);
    QORBenchPrintRatio(work.c_str(), "qortyx complete -", QORBenchMedian(t.ours), "sqlite3 query",
                       QORBenchMedian(t.baseline), goal);
    QORBenchPrintRatio((work + ", CPU time").c_str(), "qortyx complete -",
                       QORBenchMedian(t.oursCpu), "sqlite3 query", QORBenchMedian(t.baselineCpu),
                       0);
  }
  QORBenchPrintRatio("start-up alone", "qortyx --help", QORBenchMedian(g_startUp.ours),
                     "sqlite3 SELECT 1", QORBenchMedian(g_startUp.baseline), 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  const Setup& s = TheSetup();
  if (!s.ok) {
    fprintf(stderr, "bench_completion: cannot make the store: %s\n", s.error.c_str());
    status = 1;
  }
  for (int count : kSizes) {
    std::string why;
    if (status == 0 && !SameRows(count, why)) {
      fprintf(stderr, "bench_completion: %d ids: the outputs differ: %s\n", count, why.c_str());
      status = 1;
    }
  }
  if (status == 0) {
    benchmark::RunSpecifiedBenchmarks();
    PrintRatios();
    if (!OneMillion()) status = 1;
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(s.folder);
  return status;
}
