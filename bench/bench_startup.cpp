// The start-up of each qortyx command against an empty program that links
// the library (libQORTyx, with the platform) and the one library that the
// command needs (qor-startup-baseline-lib-*): a command that loaded more than
// it uses, or did more at start, would pay for it here. Each command is given
// an input on which it does next to no work:
// - help, file lookup: against the library alone;
// - visualization of a part file that does not exist (the exchange
//   documents are made, so OpenCASCADE is loaded): against OpenCASCADE;
// - identifier completion in a store made beforehand: against SQLite;
// - web lookup at a loopback port where nothing listens (libcurl set up,
//   the connection refused): against libcurl.
// A first line gives what loading the library itself costs: the library's
// baseline against an empty program. The goal holds where the command does
// no work of its own beyond loading; opening the store (completion) and
// setting up libcurl and its TLS library (web lookup) are the first work of
// those commands, so their lines give the ratio without a goal. Each
// iteration runs both sides, in alternating order, so that both see the same
// machine; the ratios are of the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORClosedPort.h"

namespace {

const std::string kBin = QOR_BENCH_BINARY_DIR;
const std::string kQortyx = kBin + "/qortyx";

struct Pairs {
  std::vector<double> ours, baseline, oursCpu, baselineCpu;
};

// A home of its own for the whole run (the store of the completion), and a
// part folder; removed at exit.
struct BenchHome {
  BenchHome() {
    char pattern[] = "/tmp/qortyx-bench-startup.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    path = pattern;
    setenv("QOR_HOME", path.c_str(), 1);
    setenv("QOR_PLM_STORE", (path + "/plm.db").c_str(), 1);
    setenv("QOR_SECURITY_CONTEXT", "Bencher.Startup Works.Common Space", 1);
  }
  ~BenchHome() {
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
  }
  std::string path;
};

BenchHome& Home() {
  static BenchHome home;
  return home;
}

struct Command {
  const char* work;  // what the line of the summary calls it
  std::vector<std::string> ours;
  const char* baseline;  // the baseline program, in bin/
  int status;            // the exit status of "ours" on its input
  double goal;           // 0: none
  Pairs times;
};

std::vector<Command>& Commands() {
  static std::vector<Command> commands = [] {
    const std::string& home = Home().path;
    std::string url = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
    const char kId[] = "0D15EA5E0D15EA5E0D15EA5E0D15EA5E";
    const double kGoal = 1.15;
    return std::vector<Command>{
        {"start-up: the library itself",
         {kBin + "/qor-startup-baseline-lib"},
         "qor-startup-baseline",
         0,
         0,
         {}},
        {"start-up: help", {kQortyx, "--help"}, "qor-startup-baseline-lib", 0, kGoal, {}},
        {"start-up: file lookup",
         {kQortyx, "find-file", home, ".stp"},
         "qor-startup-baseline-lib",
         0,
         kGoal,
         {}},
        {"start-up: visualization",
         {kQortyx, "hvl", home + "/missing.QORPart"},
         "qor-startup-baseline-lib-opencascade",
         1,
         kGoal,
         {}},
        {"start-up: identifier completion",
         {kQortyx, "complete", kId},
         "qor-startup-baseline-lib-sqlite",
         0,
         0,
         {}},
        {"start-up: web lookup",
         {kQortyx, "-Url", url, "find", "--import-id", "ORV-NONE-0001"},
         "qor-startup-baseline-lib-curl",
         1,
         0,
         {}},
    };
  }();
  return commands;
}

void StartUp(benchmark::State& state, Command& c) {
  const std::vector<std::string>& ours = c.ours;
  std::vector<std::string> baseline = {kBin + "/" + c.baseline};
  bool oursFirst = true;
  for (auto _ : state) {
    QORBenchChild a, b;
    QORBenchRunPair(ours, baseline, oursFirst, a, b);
    if (a.status != c.status || b.status != 0) state.SkipWithError("a program failed");
    c.times.ours.push_back(a.seconds);
    c.times.oursCpu.push_back(a.cpuSeconds);
    c.times.baseline.push_back(b.seconds);
    c.times.baselineCpu.push_back(b.cpuSeconds);
    state.SetIterationTime(a.seconds);
  }
  state.counters["baseline_ms"] = QORBenchMedian(c.times.baseline) * 1000;
  state.counters["ratio"] = QORBenchMedian(c.times.ours) / QORBenchMedian(c.times.baseline);
}

// "qortyx COMMAND", or the program's name.
std::string Name(const std::vector<std::string>& args) {
  std::string program = args[0].substr(args[0].rfind('/') + 1);
  if (program != "qortyx") return program;
  return program + " " + args[args[1] == "-Url" ? 3 : 1];
}

void PrintRatios() {
  for (const Command& c : Commands()) {
    if (c.times.ours.empty()) continue;
    std::string ours = Name(c.ours);
    QORBenchPrintRatio(c.work, ours.c_str(), QORBenchMedian(c.times.ours), c.baseline,
                       QORBenchMedian(c.times.baseline), c.goal);
    QORBenchPrintRatio((std::string(c.work) + ", CPU time").c_str(), ours.c_str(),
                       QORBenchMedian(c.times.oursCpu), c.baseline,
                       QORBenchMedian(c.times.baselineCpu), 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The completion's store exists before it is measured.
  std::vector<Command>& commands = Commands();
  QORBenchRun({kQortyx, "complete", "0D15EA5E0D15EA5E0D15EA5E0D15EA5E"});
  for (Command& c : commands) {
    benchmark::RegisterBenchmark(c.work, [&c](benchmark::State& state) { StartUp(state, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(40);
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
