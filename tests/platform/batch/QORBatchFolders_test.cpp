// Batch description folders: marked as their process's, and removed once
// that process has ended, but for the newest report.
#include "batch/QORBatchFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QORTestSupport.h"

namespace {

// Claims "folder" in a child process that then ends, as a finished command
// would; a report is written when "report" is not empty.
void ClaimInEndedProcess(const std::string& folder, const std::string& report) {
  pid_t pid = fork();
  if (pid == 0) {
    bool claimed = QORBatchClaimFolder(folder);
    if (claimed && !report.empty()) {
      FILE* f = fopen((folder + "/" + report).c_str(), "w");
      if (f) fclose(f);
    }
    _exit(claimed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_EQ(0, WEXITSTATUS(status));
}

// Gives "path" the modification time "seconds" after the epoch.
void Age(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::set<std::string> Folders(const std::string& batch) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(batch))
    names.insert(e.path().filename().string());
  return names;
}

TEST(QORBatchFolders, EndedProcessesFoldersGoButTheNewestReport) {
  QORTempDir dir;
  std::string batch = dir.File("batch");
  ClaimInEndedProcess(batch + "/Import-old", "Import.report");
  Age(batch + "/Import-old/Import.report", 1000);
  ClaimInEndedProcess(batch + "/Import-newest", "Import.report");
  Age(batch + "/Import-newest/Import.report", 2000);
  ClaimInEndedProcess(batch + "/Server-ended", "");
  ASSERT_TRUE(QORBatchClaimFolder(batch + "/Server-live"));  // this process lives on
  std::filesystem::create_directories(batch + "/unmarked");   // made before marks existed
  std::filesystem::create_directories(batch + "/logs");

  EXPECT_EQ(2, QORBatchSweepFolders(batch));
  EXPECT_EQ((std::set<std::string>{"Import-newest", "Server-live", "unmarked", "logs"}),
            Folders(batch));

  // A newer report in a live folder: the older one of an ended process goes.
  ASSERT_TRUE(QORBatchClaimFolder(batch + "/Import-live"));
  FILE* f = fopen((batch + "/Import-live/Import.report").c_str(), "w");
  ASSERT_TRUE(f != nullptr);
  fclose(f);
  EXPECT_EQ(1, QORBatchSweepFolders(batch));
  EXPECT_EQ((std::set<std::string>{"Import-live", "Server-live", "unmarked", "logs"}),
            Folders(batch));
  EXPECT_EQ(0, QORBatchSweepFolders(dir.File("no-batch-folder")));
}

// A folder of the same name as an ended process's, or one this process has
// claimed before, is this process's once claimed.
TEST(QORBatchFolders, ClaimingAMarkedFolderAgainMakesItThisProcesss) {
  QORTempDir dir;
  std::string batch = dir.File("batch");
  ClaimInEndedProcess(batch + "/Import-reused", "");
  ASSERT_TRUE(QORBatchClaimFolder(batch + "/Import-reused"));
  ASSERT_TRUE(QORBatchClaimFolder(batch + "/Import-twice"));
  ASSERT_TRUE(QORBatchClaimFolder(batch + "/Import-twice"));
  EXPECT_EQ(0, QORBatchSweepFolders(batch));
  EXPECT_EQ((std::set<std::string>{"Import-reused", "Import-twice"}), Folders(batch));
}

// Other processes' sweeps may run at any moment, a claim included: a folder
// being claimed must never look like an ended process's. The window is
// microseconds wide, so the sweeps run on small folders, where each is quick.
TEST(QORBatchFolders, SweepsBesideAClaimLeaveItsFolder) {
  QORTempDir dir;
  const int kRounds = 25, kClaimsPerRound = 20;
  auto batch = [&](int round) { return dir.File("batch-" + std::to_string(round)); };
  std::atomic<int> round{0};
  std::vector<std::thread> sweepers;
  for (int i = 0; i < 3; ++i)
    sweepers.emplace_back([&] {
      for (int r; (r = round) < kRounds;) QORBatchSweepFolders(batch(r));
    });
  std::set<std::string> lost;
  for (int r = 0; r < kRounds; ++r, ++round)
    for (int i = 0; i < kClaimsPerRound; ++i) {
      std::string folder = batch(r) + "/Import-" + std::to_string(i);
      if (!QORBatchClaimFolder(folder)) lost.insert(folder);
    }
  for (std::thread& sweeper : sweepers) sweeper.join();
  for (int r = 0; r < kRounds; ++r)
    for (int i = 0; i < kClaimsPerRound; ++i) {
      std::string folder = batch(r) + "/Import-" + std::to_string(i);
      if (!std::filesystem::exists(folder + "/.owner")) lost.insert(folder);
    }
  EXPECT_TRUE(lost.empty()) << lost.size() << " claimed folders swept, first " << *lost.begin();
}

}  // namespace
