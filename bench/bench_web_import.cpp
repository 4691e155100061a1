// The web import of a 64 MiB part set (part file 24 MiB, visualization
// 8 MiB, STEP 28 MiB, VKZ 4 MiB) against qor-storage-service on loopback,
// and its floor in the same run: the same two multipart bodies sent by the
// curl command line plus md5sum of the four files, one after the other. The
// import fingerprints each file while its upload travels, so it aims below
// that sequential floor.
//
// The import runs as "qortyx import-web", a process of its own, so that its
// peak memory (ru_maxrss) is the import's alone. The floor's bodies carry
// fresh tickets, so the service does the same work for both.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

using Child = QORBenchChild;

// Resets this process's peak resident size to its current size. A child
// started with posix_spawn begins in this process's address space, and the
// kernel carries that space's peak into the child's ru_maxrss; without the
// reset the bench's own earlier peak (the floor's bodies) would be counted.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

Child Run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  return QORBenchRun(args, out);
}

struct Setup {
  std::string dir;
  std::string part, hvl, step, vkz, metadata;
  QORBenchService service;
  int counter = 0;
  std::vector<double> importSeconds, floorSeconds;
  long importPeakKiB = 0;
  size_t largerBody = 0;
};

Setup g;

std::string WriteRandom(const std::string& name, size_t size, unsigned seed) {
  std::string path = g.dir + "/" + name;
  std::mt19937_64 random(seed);
  std::vector<uint64_t> data(size / 8);
  for (uint64_t& word : data) word = random();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
  return path;
}

// One run of the floor: the two bodies (built beforehand with fresh tickets)
// sent by curl, and md5sum of the four files. Gives its time, or -1.
double RunFloor() {
  QORBinary authBody, doBody;
  std::string checkInUrl, token;
  if (!QORTyxHelperTestAccess::Bodies(g.part, g.hvl, g.step, g.vkz, authBody, doBody, checkInUrl,
                                      token))
    return -1;
  std::string authPath = g.dir + "/auth.body", doPath = g.dir + "/do.body";
  std::ofstream(authPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(authBody.GetData()), authBody.GetSize());
  std::ofstream(doPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(doBody.GetData()), doBody.GetSize());
  g.largerBody = std::max({g.largerBody, authBody.GetSize(), doBody.GetSize()});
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
  Child md5 = Run({"/usr/bin/md5sum", g.part, g.hvl, g.step, g.vkz});
  if (md5.status != 0) return -1;
  return seconds + md5.seconds;
}

// Each iteration runs the import and then its floor, so that both see the
// same load on the machine; the iteration's time is the import's.
void BM_WebImport(benchmark::State& state) {
  const std::string& url = g.service.Url();
  for (auto _ : state) {
    std::string id = "BENCH-" + std::to_string(++g.counter);
    ResetPeakMemory();
    Child child = Run({std::string(kBinDir) + "/qortyx", "-WendraUrl", url, "import-web",
                       "--import-id", id, "--title", "Bench part", "--description", "64 MiB",
                       "--part", g.part, "--hvl", g.hvl, "--step", g.step, "--vkz", g.vkz,
                       "--metadata", g.metadata},
                      g.dir + "/import.out");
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
    g.importPeakKiB = std::max(g.importPeakKiB, child.maxRssKiB);
  }
  state.counters["peak_MiB"] = g.importPeakKiB / 1024.0;
}

BENCHMARK(BM_WebImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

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
  g.part = WriteRandom("part.QORPart", 24 * kMiB, 1);
  g.hvl = WriteRandom("part.hvl", 8 * kMiB, 2);
  g.step = WriteRandom("part.stp", 28 * kMiB, 3);
  g.vkz = WriteRandom("part.vkzprt", 4 * kMiB, 4);
  g.metadata = g.dir + "/part_timestamp.csv";
  std::ofstream(g.metadata) << "part,stamp\npart,2026-12-01T08:00:00Z\n";
  setenv("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space", 1);
  setenv("QOR_HOME", (g.dir + "/home").c_str(), 1);
  setenv("QOR_CERTUTIL", (std::string(QOR_BENCH_HELPER_DIR) + "/CertUtil").c_str(), 1);
  int status = 0;
  if (!g.service.Start(g.dir + "/plm.db", g.dir + "/files")) {
    fprintf(stderr, "bench_web_import: qor-storage-service did not start\n");
    status = 1;
  } else {
    setenv("WendraUrl", g.service.Url().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double import = Median(g.importSeconds), floor = Median(g.floorSeconds);
    if (import > 0 && floor > 0) {
      double limitMiB = 2.0 * g.largerBody / kMiB + 50;
      printf("web import %.0f ms, floor (curl + md5sum) %.0f ms: ratio %.2f (aim <= 0.90)\n",
             import * 1000, floor * 1000, import / floor);
      printf("import peak memory %.1f MiB, limit %.1f MiB (2 x larger body %.1f MiB + 50)\n",
             g.importPeakKiB / 1024.0, limitMiB, g.largerBody / double(kMiB));
    }
  }
  g.service.Stop();
  std::error_code ec;
  std::filesystem::remove_all(g.dir, ec);
  return status;
}
