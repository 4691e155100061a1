// The web import of a 64 MiB part set (part file 24 MiB, visualization
// 8 MiB, STEP 28 MiB, VKZ 4 MiB) against qor-storage-service on loopback,
// and its floor in the same run: the same two multipart bodies sent by the
// curl command line plus md5sum of the four files, one after the other. The
// import fingerprints each file while its upload travels, so it aims below
// that sequential floor.
//
// The client's peak memory, for sets of 64 MiB, 512 MiB and 2 GiB in the
// same proportions: the check-in bodies go out from the files as they are
// sent, so the peak stays under 64 MiB whatever the size of the set (an
// absolute goal: peak memory is not noisy like time).
//
// The import runs as "qortyx import-web", a process of its own, so that its
// peak memory (ru_maxrss) is the import's alone (with its CertUtil runs).
// The floor's bodies carry fresh tickets, so the service does the same work
// for both.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchService.h"
#include "QORTyxHelper.h"

class QORTyxHelperTestAccess {
 public:
  // Fresh tickets, and the two bodies built with them.
  static bool Bodies(const std::string& part, const std::string& hvl, const std::string& step,
                     const std::string& vkz, QORBinary& authBody, QORBinary& doBody,
                     std::string& checkInUrl, std::string& token) {
    QORTyxHelper helper;
    QORUnicodeString url = helper.GetServerURL();
    QORUnicodeString usToken, usCheckIn, componentTicket, doTicket;
    const char* context = getenv("QOR_SECURITY_CONTEXT");
    if (FAILED(helper.GetDuvraCSRFToken(url, context, usToken))) return false;
    if (FAILED(helper.GetDuvraCheckInTicket(url, context, usToken, usCheckIn, componentTicket,
                                            doTicket)))
      return false;
    const char* boundary = "QORTyxWebServicesHelper_FormBoundary";
    if (FAILED(helper.CreateCheckInAuthBuffer(componentTicket, part, hvl, boundary, authBody)))
      return false;
    if (FAILED(helper.CreateCheckInDOBuffer(doTicket, step, vkz, boundary, doBody))) return false;
    checkInUrl = usCheckIn.ToUTF8();
    token = usToken.ToUTF8();
    return true;
  }
};

namespace {

const char kBinDir[] = QOR_BENCH_BINARY_DIR;
const size_t kMiB = 1024 * 1024;
// The client's peak, whatever the size of the set.
const double kPeakGoalMiB = 64;
// The sets whose peak alone is measured, in MiB (the 64 MiB set's comes from
// the timed runs).
const int kLargeSets[] = {512, 2048};

using Child = QORBenchChild;

// Resets this process's peak resident size to its current size. A child
// started with posix_spawn begins in this process's address space, and the
// kernel carries that space's peak into the child's ru_maxrss; without the
// reset the bench's own earlier peak (the floor's bodies) would be counted.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

Child Run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  return QORBenchRun(args, out);
}

// The four files of a part set.
struct PartSet {
  std::string part, hvl, step, vkz;
};

struct Setup {
  std::string dir;
  PartSet small;  // the 64 MiB set
  std::string metadata;
  QORBenchService service;
  int counter = 0;
  std::vector<double> importSeconds, floorSeconds;
  std::map<int, long> peakKiB;  // by the set's size in MiB
};

Setup g;

// Writes "size" random bytes (a multiple of 8) a MiB at a time, so that the
// bench itself stays small whatever the size.
std::string WriteRandom(const std::string& path, size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(kMiB / 8);
  std::ofstream out(path, std::ios::binary);
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, kMiB);
    for (size_t i = 0; i < n / 8; ++i) block[i] = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

// A set of "mib" MiB in the folder "folder", in the proportions of the 64 MiB
// set: part file 3/8, visualization 1/8, STEP 7/16, VKZ 1/16.
PartSet WriteSet(const std::string& folder, size_t mib) {
  std::filesystem::create_directories(folder);
  size_t sixteenth = mib * kMiB / 16;
  PartSet set;
  set.part = WriteRandom(folder + "/part.QORPart", 6 * sixteenth, 1);
  set.hvl = WriteRandom(folder + "/part.hvl", 2 * sixteenth, 2);
  set.step = WriteRandom(folder + "/part.stp", 7 * sixteenth, 3);
  set.vkz = WriteRandom(folder + "/part.vkzprt", sixteenth, 4);
  return set;
}

// Runs "qortyx import-web" of "set" with a fresh import identifier.
Child RunImport(const PartSet& set, const std::string& description) {
  std::string id = "BENCH-" + std::to_string(++g.counter);
  ResetPeakMemory();
  return Run({std::string(kBinDir) + "/qortyx", "-WendraUrl", g.service.Url(), "import-web",
              "--import-id", id, "--title", "Bench part", "--description", description, "--part",
              set.part, "--hvl", set.hvl, "--step", set.step, "--vkz", set.vkz, "--metadata",
              g.metadata},
             g.dir + "/import.out");
}

// One run of the floor: the two bodies (built beforehand with fresh tickets)
// sent by curl, and md5sum of the four files. Gives its time, or -1.
double RunFloor() {
  QORBinary authBody, doBody;
  std::string checkInUrl, token;
  const PartSet& set = g.small;
  if (!QORTyxHelperTestAccess::Bodies(set.part, set.hvl, set.step, set.vkz, authBody, doBody,
                                      checkInUrl, token))
    return -1;
  std::string authPath = g.dir + "/auth.body", doPath = g.dir + "/do.body";
  std::ofstream(authPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(authBody.GetData()), authBody.GetSize());
  std::ofstream(doPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(doBody.GetData()), doBody.GetSize());
  double seconds = 0;
  for (const std::string& body : {authPath, doPath}) {
    Child curl = Run({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "-X", "POST", "-H",
                      "Content-Type: multipart/form-data; boundary="
                      "QORTyxWebServicesHelper_FormBoundary",
                      "-H", "TLM_CSRF_TOKEN: " + token, "-H", g.service.AuthorizationLine(),
                      "-H", "Expect:", "--data-binary",
                      "@" + body, checkInUrl});
    if (curl.status != 0) return -1;
    seconds += curl.seconds;
  }
  Child md5 = Run({"/usr/bin/md5sum", set.part, set.hvl, set.step, set.vkz});
  if (md5.status != 0) return -1;
  return seconds + md5.seconds;
}

// Each iteration runs the import and then its floor, so that both see the
// same load on the machine; the iteration's time is the import's.
void BM_WebImport(benchmark::State& state) {
  for (auto _ : state) {
    Child child = RunImport(g.small, "64 MiB");
    if (child.status != 0) {
      state.SkipWithError("qortyx import-web failed");
      break;
    }
    double floor = RunFloor();
    if (floor < 0) {
      state.SkipWithError("the floor's curl or md5sum failed");
      break;
    }
    state.SetIterationTime(child.seconds);
    g.importSeconds.push_back(child.seconds);
    g.floorSeconds.push_back(floor);
    g.peakKiB[64] = std::max(g.peakKiB[64], child.maxRssKiB);
  }
  state.counters["peak_MiB"] = g.peakKiB[64] / 1024.0;
}

BENCHMARK(BM_WebImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// One import of a larger set, for its peak memory; the set's files (and the
// copies the service received) are removed afterwards.
void BM_WebImportPeakMemory(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const std::string folder = g.dir + "/set-" + std::to_string(mib);
  PartSet set = WriteSet(folder, static_cast<size_t>(mib));
  for (auto _ : state) {
    Child child = RunImport(set, std::to_string(mib) + " MiB");
    if (child.status != 0) {
      state.SkipWithError("qortyx import-web failed");
      break;
    }
    state.SetIterationTime(child.seconds);
    g.peakKiB[mib] = std::max(g.peakKiB[mib], child.maxRssKiB);
  }
  state.counters["peak_MiB"] = g.peakKiB[mib] / 1024.0;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

BENCHMARK(BM_WebImportPeakMemory)
    ->Arg(kLargeSets[0])
    ->Arg(kLargeSets[1])
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// "web import client peak memory, SET set: X MiB of 64 MiB: ratio R (goal <=
// 1.00) met", a line that ./run bench gathers with the ratios.
void PrintPeak(int mib) {
  auto it = g.peakKiB.find(mib);
  std::string set = mib >= 1024 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
  if (it == g.peakKiB.end() || it->second <= 0) {
    printf("web import client peak memory, %s set: no measurement\n", set.c_str());
    return;
  }
  double peak = it->second / 1024.0, ratio = peak / kPeakGoalMiB;
  printf("web import client peak memory, %s set: %.1f MiB of %.0f MiB: ratio %.2f (goal <= 1.00) "
         "%s\n",
         set.c_str(), peak, kPeakGoalMiB, ratio, ratio <= 1.0 ? "met" : "MISSED");
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/qortyx-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g.dir = pattern;
  g.small = WriteSet(g.dir + "/set-64", 64);
  g.metadata = g.dir + "/part_timestamp.csv";
  std::ofstream(g.metadata) << "part,stamp\npart,2026-12-01T08:00:00Z\n";
  setenv("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space", 1);
  setenv("QOR_HOME", (g.dir + "/home").c_str(), 1);
  setenv("QOR_CERTUTIL", (std::string(QOR_BENCH_HELPER_DIR) + "/CertUtil").c_str(), 1);
  int status = 0;
  // Each body of the 2 GiB set is over the service's default limit of 1 GiB.
  if (!g.service.Start(g.dir + "/plm.db", g.dir + "/files", {"--max-body", "4294967296"})) {
    fprintf(stderr, "bench_web_import: qor-storage-service did not start\n");
    status = 1;
  } else {
    setenv("WendraUrl", g.service.Url().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double import = Median(g.importSeconds), floor = Median(g.floorSeconds);
    if (import > 0 && floor > 0)
      printf("web import %.0f ms, floor (curl + md5sum) %.0f ms: ratio %.2f (aim <= 0.90)\n",
             import * 1000, floor * 1000, import / floor);
    PrintPeak(64);
    for (int mib : kLargeSets) PrintPeak(mib);
  }
  g.service.Stop();
  std::error_code ec;
  std::filesystem::remove_all(g.dir, ec);
  return status;
}
