#include "batch/QORBatchFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "batch/QORBatchChannel.h"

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

// Waits for a shared lock on "fd", through signals.
bool LockShared(int fd) {
  while (flock(fd, LOCK_SH) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Gives up "fd" keeping errno, and gives -1.
int CloseKeepingErrno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

// Makes the folder's mark, already locked when it appears: it is made and
// locked under a fresh name, then linked into place, so that a sweep never
// sees it unlocked and takes the folder for an ended process's. Gives its
// descriptor, or -1 with errno (EEXIST: the folder has a mark already).
int PlaceFreshMark(const std::string& mark) {
  std::string fresh = mark + ".new-XXXXXX";
  int fd = mkostemp(&fresh[0], O_CLOEXEC);  // always 0600
  if (fd < 0) return -1;
  if (!LockShared(fd)) {
    unlink(fresh.c_str());
    return CloseKeepingErrno(fd);
  }
  bool placed = link(fresh.c_str(), mark.c_str()) == 0;
  int err = errno;
  if (!placed && err != EEXIST) {
    // Some file systems have no hard links; a rename that never replaces
    // serves there, and leaves no fresh name behind.
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, mark.c_str(), RENAME_NOREPLACE) == 0)
      return fd;
    if (errno == EEXIST) err = EEXIST;
  }
  unlink(fresh.c_str());
  if (placed) return fd;
  errno = err;
  return CloseKeepingErrno(fd);
}

// Locks the folder's existing mark: this process claims a folder a second
// time, or one left by an ended process under the same name. A sweep that
// locked the mark first removes the folder before letting go, so the mark is
// checked to still be the folder's once locked; ENOENT when it is not.
int LockExistingMark(const std::string& mark) {
  int fd = open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (!LockShared(fd)) return CloseKeepingErrno(fd);
  struct stat locked, current;
  if (fstat(fd, &locked) != 0) return CloseKeepingErrno(fd);
  if (stat(mark.c_str(), &current) != 0 || current.st_ino != locked.st_ino ||
      current.st_dev != locked.st_dev) {
    errno = ENOENT;
    return CloseKeepingErrno(fd);
  }
  return fd;
}

}  // namespace

bool QORBatchClaimFolder(const std::string& folder) {
  std::string mark = folder + kOwnerMark;
  // Each try fails with ENOENT only when a sweep removed the folder under
  // it, which happens when an ended process left a folder of the same name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!QORBatchMakeFolders(folder)) return false;
    int fd = PlaceFreshMark(mark);
    if (fd < 0 && errno == EEXIST) fd = LockExistingMark(mark);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(g_marksMutex);
      Marks().push_back(fd);
      return true;
    }
    if (errno != ENOENT) return false;
  }
  return false;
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
