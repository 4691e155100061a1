// The visualization conversion against the same work done by OpenCASCADE
// alone (QORHvlBaseline.h: read the B-rep, mesh it with the same deflections,
// write the same GLB), measured two ways:
// - in process: GetHVLFromQORPart through the exchange documents against the
//   direct calls, on the sample bolt and two plates with grids of holes;
// - whole process: `qortyx hvl PART` against qor-hvl-baseline, a small
//   program that links OpenCASCADE only, on the 6 x 10 plate (bench_startup
//   compares the start-up of `qortyx hvl` with OpenCASCADE's alone).
// Each iteration runs both sides, in alternating order, so that both see
// the same machine; the ratios are of the medians. Before measuring, each
// part is converted by both sides and the files must be equal byte for byte.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepTools.hxx>
#include <TopTools_ListOfShape.hxx>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORHvlBaseline.h"
#include "QORTyxHelper.h"
#include "exchange/QORGltfInfo.h"
#include "exchange/QORIExchangeOutputDocument.h"

namespace {

const char kQortyx[] = QOR_BENCH_BINARY_DIR "/qortyx";
const char kBaseline[] = QOR_BENCH_BINARY_DIR "/qor-hvl-baseline";

static_assert(kQORBaselineRelativeDeflection == kQORTessellationRelativeDeflection &&
                  kQORBaselineAngularDeflection == kQORTessellationAngularDeflection,
              "the baseline meshes with the output document's deflections");

// The seconds of each side of a comparison, pair by pair: wall time, and
// the CPU time of all the process's threads (steadier when other builds
// share the machine).
struct Pairs {
  std::vector<double> ours, baseline, oursCpu, baselineCpu;
  void Add(double oursWall, double oursCpuTime, double baselineWall, double baselineCpuTime) {
    ours.push_back(oursWall);
    oursCpu.push_back(oursCpuTime);
    baseline.push_back(baselineWall);
    baselineCpu.push_back(baselineCpuTime);
  }
};

struct BenchPart {
  std::string name;    // "bolt", "plate 6 x 10", ...
  std::string folder;  // a temporary folder of its own
  std::string part;    // folder + "/NAME.QORPart"; ours writes NAME.hvl beside it
  std::string direct;  // folder + "/direct.glb", the baseline's file
  long long triangles = 0;
  Pairs inProcess;
};

std::vector<std::string>& Folders() {
  static std::vector<std::string> folders;
  return folders;
}

BenchPart NewPart(const std::string& name, const std::string& file) {
  char pattern[] = "/tmp/bench-hvl.XXXXXX";
  if (!mkdtemp(pattern)) abort();
  Folders().push_back(pattern);
  BenchPart p;
  p.name = name;
  p.folder = pattern;
  p.part = p.folder + "/" + file + ".QORPart";
  p.direct = p.folder + "/direct.glb";
  return p;
}

// The sample bolt, copied so that the visualization file lands in /tmp.
BenchPart& SamplePart() {
  static BenchPart part = [] {
    BenchPart p = NewPart("bolt", "bolt");
    std::ifstream in(std::string(QOR_BENCH_SOURCE_DIR) + "/samples/part/bolt.QORPart",
                     std::ios::binary);
    std::ofstream(p.part, std::ios::binary) << in.rdbuf();
    return p;
  }();
  return part;
}

// A plate 10 thick with "columns" x "rows" through holes of radius 5 on a
// pitch of 16: one solid whose faces are mostly cylinders.
BenchPart MakePlate(int columns, int rows) {
  std::string name = "plate " + std::to_string(columns) + " x " + std::to_string(rows);
  BenchPart p = NewPart(name, "plate");
  TopoDS_Shape plate = BRepPrimAPI_MakeBox(16.0 * columns + 8, 16.0 * rows + 8, 10).Shape();
  TopTools_ListOfShape holes;
  for (int i = 0; i < columns; ++i)
    for (int j = 0; j < rows; ++j)
      holes.Append(BRepPrimAPI_MakeCylinder(
                       gp_Ax2(gp_Pnt(10 + 16 * i, 10 + 16 * j, -1), gp_Dir(0, 0, 1)), 5, 12)
                       .Shape());
  TopTools_ListOfShape args;
  args.Append(plate);
  BRepAlgoAPI_Cut cut;
  cut.SetArguments(args);
  cut.SetTools(holes);
  cut.Build();
  if (!cut.IsDone() || !BRepTools::Write(cut.Shape(), p.part.c_str())) abort();
  return p;
}

// The plate of the size that the performance goal is stated for (about
// 6,500 triangles), and one of about 15,500.
BenchPart& GoalPart() {
  static BenchPart part = MakePlate(6, 10);
  return part;
}
BenchPart& HeavyPart() {
  static BenchPart part = MakePlate(12, 12);
  return part;
}

Pairs g_conversion;  // qortyx hvl against qor-hvl-baseline

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wall and CPU seconds (this process's threads) since some fixed point.
struct Clock {
  double wall, cpu;
};

Clock Now() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  return {
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      cpu};
}

Clock Since(const Clock& start) {
  Clock now = Now();
  return {now.wall - start.wall, now.cpu - start.cpu};
}

// GetHVLFromQORPart on the part; the file lands beside it as NAME.hvl.
bool ConvertOurs(QORTyxHelper& helper, const BenchPart& part) {
  QORFilePath partFile(part.part.c_str());
  QORFilePath visualization;
  return SUCCEEDED(helper.GetHVLFromQORPart(partFile, visualization));
}

std::string OursFile(const BenchPart& part) {
  return part.part.substr(0, part.part.size() - std::string("QORPart").size()) + "hvl";
}

// Converts the part with the library, OpenCASCADE in process and the two
// programs, and checks that all four files hold the same bytes: otherwise
// the sides would not be doing the same work. Notes the triangle count.
bool CheckSameOutput(BenchPart& part) {
  auto fail = [&](const char* what) {
    fprintf(stderr, "bench_hvl: %s: %s\n", part.name.c_str(), what);
    return false;
  };
  QORTyxHelper helper;
  if (!ConvertOurs(helper, part)) return fail("GetHVLFromQORPart failed");
  std::string ours = ReadAll(OursFile(part));
  QORGltfInfo info;
  if (FAILED(QORParseGltfInfo(ours, info))) return fail("the library wrote no valid GLB");
  part.triangles = info.triangles;
  if (!QORBaselineConvert(part.part.c_str(), part.direct.c_str()))
    return fail("OpenCASCADE alone failed");
  if (ReadAll(part.direct) != ours) return fail("OpenCASCADE alone wrote another file");
  if (QORBenchRun({kQortyx, "hvl", part.part}).status != 0) return fail("qortyx hvl failed");
  if (ReadAll(OursFile(part)) != ours) return fail("qortyx hvl wrote another file");
  if (QORBenchRun({kBaseline, part.part, part.direct}).status != 0)
    return fail("qor-hvl-baseline failed");
  if (ReadAll(part.direct) != ours) return fail("qor-hvl-baseline wrote another file");
  return true;
}

void Counters(benchmark::State& state, const Pairs& pairs) {
  state.counters["baseline_ms"] = QORBenchMedian(pairs.baseline) * 1000;
  state.counters["ratio"] = QORBenchMedian(pairs.ours) / QORBenchMedian(pairs.baseline);
  state.counters["cpu_ratio"] = QORBenchMedian(pairs.oursCpu) / QORBenchMedian(pairs.baselineCpu);
}

// One pair per iteration: the library's conversion and OpenCASCADE's, the
// first of them alternating. The iteration's time is the library's.
void InProcess(benchmark::State& state, BenchPart& part) {
  QORTyxHelper helper;
  bool oursFirst = true;
  for (auto _ : state) {
    Clock ours{}, baseline{};
    QORBenchAlternate(
        oursFirst,
        [&] {
          Clock start = Now();
          if (!ConvertOurs(helper, part)) state.SkipWithError("conversion failed");
          ours = Since(start);
        },
        [&] {
          Clock start = Now();
          if (!QORBaselineConvert(part.part.c_str(), part.direct.c_str()))
            state.SkipWithError("direct conversion failed");
          baseline = Since(start);
        });
    part.inProcess.Add(ours.wall, ours.cpu, baseline.wall, baseline.cpu);
    state.SetIterationTime(ours.wall);
  }
  Counters(state, part.inProcess);
}

// The same pairs with whole processes; "ours" and "baseline" are the two
// command lines.
void WholeProcess(benchmark::State& state, const std::vector<std::string>& ours,
                  const std::vector<std::string>& baseline, Pairs& times) {
  bool oursFirst = true;
  for (auto _ : state) {
    QORBenchChild a, b;
    QORBenchRunPair(ours, baseline, oursFirst, a, b);
    if (a.status != 0 || b.status != 0) state.SkipWithError("a program failed");
    times.Add(a.seconds, a.cpuSeconds, b.seconds, b.cpuSeconds);
    state.SetIterationTime(a.seconds);
  }
  Counters(state, times);
}

void BM_InProcessBolt(benchmark::State& state) { InProcess(state, SamplePart()); }
void BM_InProcessPlate6x10(benchmark::State& state) { InProcess(state, GoalPart()); }
void BM_InProcessPlate12x12(benchmark::State& state) { InProcess(state, HeavyPart()); }
void BM_WholeProcessPlate6x10(benchmark::State& state) {
  const BenchPart& part = GoalPart();
  WholeProcess(state, {kQortyx, "hvl", part.part}, {kBaseline, part.part, part.direct},
               g_conversion);
}

BENCHMARK(BM_InProcessBolt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_InProcessPlate6x10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_InProcessPlate12x12)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WholeProcessPlate6x10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

std::string Work(const BenchPart& part, const char* how) {
  std::ostringstream text;
  text << "visualization, " << part.name << " (" << part.triangles << " triangles), " << how;
  return text.str();
}

// The ratio of wall times (with the goal, if any) and the one of CPU times.
void Print(const std::string& work, const char* ours, const char* baseline, const Pairs& pairs,
           double goal) {
  if (pairs.ours.empty()) return;
  QORBenchPrintRatio(work.c_str(), ours, QORBenchMedian(pairs.ours), baseline,
                     QORBenchMedian(pairs.baseline), goal);
  QORBenchPrintRatio((work + ", CPU time").c_str(), ours, QORBenchMedian(pairs.oursCpu), baseline,
                     QORBenchMedian(pairs.baselineCpu), 0);
}

void PrintRatios() {
  for (BenchPart* part : {&SamplePart(), &GoalPart(), &HeavyPart()})
    Print(Work(*part, "in process"), "GetHVLFromQORPart", "OpenCASCADE calls", part->inProcess, 0);
  Print(Work(GoalPart(), "whole process"), "qortyx hvl", "qor-hvl-baseline", g_conversion, 1.10);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  for (BenchPart* part : {&SamplePart(), &GoalPart(), &HeavyPart()})
    if (!CheckSameOutput(*part)) status = 1;
  if (status == 0) {
    benchmark::RunSpecifiedBenchmarks();
    PrintRatios();
  }
  benchmark::Shutdown();
  for (const std::string& folder : Folders()) std::filesystem::remove_all(folder);
  return status;
}
