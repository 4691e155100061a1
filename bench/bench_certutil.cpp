// CertUtil's whole process against md5sum's on the same file: a small file
// (20 KB), where start-up is nearly all of the time, and a large one
// (512 MiB, read from the page cache, warmed first), where the digest is.
// Each iteration runs both programs, in alternating order, so that both see
// the same machine; the ratios are of the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"

namespace {

const std::string kCertUtil = std::string(QOR_BENCH_HELPER_DIR) + "/CertUtil";
const std::string kMd5sum = "/usr/bin/md5sum";

struct Sample {
  const char* work;  // what the line of the summary calls it
  const char* name;  // the file's name
  size_t size;
  int iterations;
  double goal;
  std::string path;
  std::vector<double> ours, baseline, oursCpu, baselineCpu;
};

// A folder of its own for the whole run; removed at exit.
struct BenchDir {
  BenchDir() {
    char pattern[] = "/tmp/qortyx-bench-certutil.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    path = pattern;
  }
  ~BenchDir() {
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
  }
  std::string File(const char* name) const { return path + "/" + name; }
  std::string path;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

std::vector<Sample>& Samples() {
  static std::vector<Sample> samples = {
      {"CertUtil -hashfile, 20 KB file", "small.bin", 20 * 1000, 300, 1.3, "", {}, {}, {}, {}},
      {"CertUtil -hashfile, 512 MiB file", "large.bin", 512u << 20, 9, 1.1, "", {}, {}, {}, {}},
  };
  return samples;
}

// Writes "size" bytes of a varied pattern to "path"; false when it cannot.
bool WriteFile(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>(i * 131 + i / 251);
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    size_t n = std::min(block.size(), size - done);
    block[0] = static_cast<unsigned char>(done >> 20);  // no two blocks alike
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  return close(fd) == 0 && ok;
}

// The 32 hex digits that "args" prints first on a line of its own (CertUtil)
// or at the start of its output (md5sum); "" when it fails.
std::string Digest(const std::vector<std::string>& args, bool certUtil) {
  std::string out = Dir().File("digest.txt");
  if (QORBenchRun(args, out).status != 0) return "";
  std::ostringstream read;
  read << std::ifstream(out).rdbuf();
  std::string text = read.str();
  size_t at = certUtil ? text.find('\n') + 1 : 0;
  return text.size() >= at + 32 ? text.substr(at, 32) : "";
}

void Hash(benchmark::State& state, Sample& s) {
  if (s.path.empty()) {
    s.path = Dir().File(s.name);
    if (!WriteFile(s.path, s.size)) {
      state.SkipWithError("cannot write the file");
      return;
    }
  }
  std::vector<std::string> ours = {kCertUtil, "-hashfile", s.path, "MD5"};
  std::vector<std::string> baseline = {kMd5sum, s.path};
  // Both read the file once before they are timed, and agree on its digest.
  std::string digest = Digest(baseline, false);
  if (digest.empty() || Digest(ours, true) != digest) {
    state.SkipWithError("CertUtil's digest differs from md5sum's");
    return;
  }
  bool oursFirst = true;
  for (auto _ : state) {
    QORBenchChild a, b;
    QORBenchRunPair(ours, baseline, oursFirst, a, b);
    if (a.status != 0 || b.status != 0) state.SkipWithError("a program failed");
    s.ours.push_back(a.seconds);
    s.oursCpu.push_back(a.cpuSeconds);
    s.baseline.push_back(b.seconds);
    s.baselineCpu.push_back(b.cpuSeconds);
    state.SetIterationTime(a.seconds);
  }
  state.counters["md5sum_ms"] = QORBenchMedian(s.baseline) * 1000;
  state.counters["ratio"] = QORBenchMedian(s.ours) / QORBenchMedian(s.baseline);
}

void PrintRatios() {
  for (const Sample& s : Samples()) {
    if (s.ours.empty()) continue;
    QORBenchPrintRatio(s.work, "CertUtil", QORBenchMedian(s.ours), "md5sum",
                       QORBenchMedian(s.baseline), s.goal);
    QORBenchPrintRatio((std::string(s.work) + ", CPU time").c_str(), "CertUtil",
                       QORBenchMedian(s.oursCpu), "md5sum", QORBenchMedian(s.baselineCpu), 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (Sample& s : Samples()) {
    benchmark::RegisterBenchmark(s.work, [&s](benchmark::State& state) { Hash(state, s); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(s.iterations);
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
