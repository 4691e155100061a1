#include "QORBatchFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "QORBatchChannel.h"

namespace {

const char kOwnerMark[] = "/.owner";

// The marks this process holds: open until the process ends.
std::mutex g_marksMutex;
std::vector<int>& Marks() {
  static std::vector<int>* marks = new std::vector<int>;
  return *marks;
}

struct Candidate {
  std::string folder;
  int lock = -1;            // held exclusively: its process has ended
  struct timespec newest{};  // the newest report's time, when it has one
  bool hasReport = false;
};

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

void FindNewestReport(Candidate& candidate) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(candidate.folder, ec)) {
    if (entry.path().extension() != ".report") continue;
    struct stat st;
    if (stat(entry.path().c_str(), &st) != 0) continue;
    if (!candidate.hasReport || Later(st.st_mtim, candidate.newest)) candidate.newest = st.st_mtim;
    candidate.hasReport = true;
  }
}

}  // namespace

bool QORBatchClaimFolder(const std::string& folder) {
  if (!QORBatchMakeFolders(folder)) return false;
  int fd = open((folder + kOwnerMark).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      int err = errno;
      close(fd);
      errno = err;
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(g_marksMutex);
  Marks().push_back(fd);
  return true;
}

int QORBatchSweepFolders(const std::string& batchFolder) {
  std::vector<Candidate> candidates;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(batchFolder, ec)) {
    if (!entry.is_directory(ec) || entry.path().filename() == "logs") continue;
    Candidate candidate;
    candidate.folder = entry.path().string();
    int fd = open((candidate.folder + kOwnerMark).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // no mark: being made, or made before marks existed
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      candidate.lock = fd;
    else
      close(fd);
    FindNewestReport(candidate);
    candidates.push_back(candidate);
  }
  const Candidate* keep = nullptr;
  for (const Candidate& c : candidates)
    if (c.hasReport && (!keep || Later(c.newest, keep->newest))) keep = &c;
  int removed = 0;
  for (const Candidate& c : candidates) {
    if (c.lock < 0) continue;
    // Removed while the lock is held, so no other sweep takes it for live.
    if (&c != keep && std::filesystem::remove_all(c.folder, ec) > 0) ++removed;
    close(c.lock);
  }
  return removed;
}
