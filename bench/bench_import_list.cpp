// A catalogue import: "qortyx import-web --list" of 200 small parts against
// qor-storage-service on loopback, with --jobs 8 and, as the baseline in the
// same run, --jobs 1. Each run imports the parts under identifiers of its
// own, so that every run imports all 200 (none is skipped); the two sides
// alternate. The parts go to worker processes, each importing one part at a
// time, against one service: the goal is 0.25 on a machine of 8 cores or
// more, where the service must not be what stops the import from going
// faster; on fewer cores the benchmark says so and the goal is 2 / cores.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORBenchService.h"

namespace {

const char kBinDir[] = QOR_BENCH_BINARY_DIR;
const int kParts = 200;
const int kRounds = 3;

// Small parts (a few hundred bytes each) and one list of them per run, each
// under identifiers of its own.
void WriteParts(const std::string& dir) {
  std::filesystem::create_directories(dir + "/parts");
  for (int i = 1; i <= kParts; ++i) {
    std::string n = std::to_string(i), base = dir + "/parts/clip" + n;
    std::ofstream(base + ".QORPart") << "clip " << n << std::string(400, 'p') << "\n";
    std::ofstream(base + ".hvl") << "view " << n << std::string(300, 'v');
    std::ofstream(base + ".stp") << "ISO-10303-21; " << n << std::string(500, 's');
    std::ofstream(base + "_stamp.csv") << "part,stamp\nclip" << n << ",2026-08-14T09:30:00Z\n";
  }
}

std::string WriteList(const std::string& dir, const std::string& run) {
  std::string path = dir + "/" + run + ".csv";
  std::ofstream list(path);
  list << "import id,title,description,part,visualization,step,vkz,metadata\n";
  for (int i = 1; i <= kParts; ++i) {
    std::string n = std::to_string(i), base = "parts/clip" + n;
    list << "ORV-CLIP-" << run << "-" << n << ",Spring clip " << n << ",C" << n << "," << base
         << ".QORPart," << base << ".hvl," << base << ".stp,," << base << "_stamp.csv\n";
  }
  return path;
}

}  // namespace

int main() {
  std::string dir = std::filesystem::temp_directory_path() / "qortyx-bench-list-XXXXXX";
  if (!mkdtemp(&dir[0])) return 1;
  int status = 0;
  {
    QORBenchService service;
    if (!service.Start(dir + "/plm.db", dir + "/files")) {
      fprintf(stderr, "bench_import_list: qor-storage-service did not start\n");
      status = 1;
    } else {
      setenv("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space", 1);
      unsetenv("WendraUrl");
      WriteParts(dir);
      std::vector<double> parallel, serial;
      int run = 0;
      for (int round = 0; round < kRounds && status == 0; ++round) {
        for (const char* jobs : {"8", "1"}) {
          std::string list = WriteList(dir, "R" + std::to_string(++run));
          QORBenchChild child =
              QORBenchRun({std::string(kBinDir) + "/qortyx", "-Url", service.Url(), "import-web",
                           "--list", list, "--jobs", jobs});
          if (child.status != 0) {
            fprintf(stderr, "bench_import_list: the import with --jobs %s failed (%d)\n", jobs,
                    child.status);
            status = 1;
            break;
          }
          (jobs[0] == '8' ? parallel : serial).push_back(child.seconds);
        }
      }
      if (status == 0) {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        double goal = cores >= 8 ? 0.25 : 2.0 / cores;
        printf("cores: %u\n", cores);
        if (cores < 8)
          printf("this machine has %u cores, fewer than 8: the goal of 0.25 holds on 8 or more; "
                 "here the goal is %.2f\n",
                 cores, std::min(goal, 1.0));
        QORBenchPrintRatio("list import of 200 small parts", "--jobs 8",
                           QORBenchMedian(parallel), "--jobs 1", QORBenchMedian(serial),
                           std::min(goal, 1.0));
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
