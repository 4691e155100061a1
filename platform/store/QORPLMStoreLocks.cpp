/*
 * Turns the store's path into device and inode numbers, looks for those in the kernel's lock
 * table, and names the processes found there. Files are compared by identity because the table
 * holds no paths. The answer describes one moment: a holder may let go, or end, while it is being
 * put together.
 */
#include "store/QORPLMStoreLocks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FileId {
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
  bool writeOnly = true;  // only write locks count (readers do not block a writer)
};

// stat needs no descriptor of the file, so this process keeps its own locks on it. False, as for a
// missing file, leaves that file out of the search.
bool IdOf(const std::string& path, bool writeOnly, FileId& id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  id.major = major(st.st_dev);
  id.minor = minor(st.st_dev);
  id.inode = st.st_ino;
  id.writeOnly = writeOnly;
  return true;
}

// "MAJOR:MINOR:INODE" of /proc/locks, the device numbers in hexadecimal.
bool Matches(const std::string& field, const FileId& id) {
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
  return sscanf(field.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 && major == id.major &&
         minor == id.minor && inode == id.inode;
}

// Empty when the process has ended meanwhile; the caller then shows the bare number.
std::string ProgramName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::string QORPLMStoreLockHolders(const std::string& storePath) {
  // The companion files lie beside a symbolic link's target, so their names must be built from the
  // resolved path. If resolving fails, the path is used as given.
  char* resolved = realpath(storePath.c_str(), nullptr);
  std::string file = resolved ? resolved : storePath;
  free(resolved);
  std::vector<FileId> files;
  FileId id;
  if (IdOf(file, true, id)) files.push_back(id);
  if (IdOf(file + "-shm", true, id)) files.push_back(id);
  // The long transaction's mark is a shared lock: any holder counts.
  if (IdOf(file + ".import-lock", false, id)) files.push_back(id);
  std::ifstream locks("/proc/locks");
  if (files.empty() || !locks) return std::string();

  // "1: POSIX  ADVISORY  WRITE 4082 08:01:1234 120 120"; a waiter's line
  // has "->" after the number and holds nothing.
  std::set<long> pids;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->") continue;
    // Locks owned by an open file description are listed with process -1, which names nobody.
    if (!(fields >> mode >> access >> pid >> where) || pid <= 0) continue;
    for (const FileId& f : files)
      if (Matches(where, f) && (access == "WRITE" || !f.writeOnly)) pids.insert(pid);
  }
  std::string text;
  for (long pid : pids) {
    std::string name = ProgramName(pid);
    text += (text.empty() ? "" : ", ") + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
  }
  if (text.empty()) return text;
  return (pids.size() == 1 ? "process " : "processes ") + text;
}
