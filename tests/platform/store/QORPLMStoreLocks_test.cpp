// Who holds a store, from the system's lock table: the write locks on its
// file and -shm file and the mark of a long transaction count, a reader's
// shared lock does not.
#include "store/QORPLMStoreLocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "QORTestSupport.h"

namespace {

// A child process that takes one lock on "path" and waits to be killed.
struct Holder {
  Holder(const std::string& path, bool flockShared, short fcntlType) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid = fork();
    if (pid == 0) {
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      bool locked;
      if (flockShared) {
        locked = flock(fd, LOCK_SH) == 0;
      } else {
        struct flock lock = {};
        lock.l_type = fcntlType;
        lock.l_whence = SEEK_SET;
        lock.l_start = 120;
        lock.l_len = 1;
        locked = fcntl(fd, F_SETLK, &lock) == 0;
      }
      (void)!write(ready[1], locked ? "y" : "n", 1);
      pause();
      _exit(0);
    }
    char answer = 0;
    close(ready[1]);
    if (read(ready[0], &answer, 1) != 1 || answer != 'y') pid = -1;
    close(ready[0]);
  }
  ~Holder() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

std::string Name(pid_t pid) {
  std::string comm = QORReadFile("/proc/" + std::to_string(pid) + "/comm");
  return comm.substr(0, comm.find('\n'));
}

TEST(QORPLMStoreLocks, NamesTheProcessesThatKeepAWriterOut) {
  QORTempDir dir;
  std::string store = dir.Write("plm.db", "");
  EXPECT_EQ("", QORPLMStoreLockHolders(store)) << "nobody holds it";
  {
    Holder reader(store + "-shm", false, F_RDLCK);
    ASSERT_GT(reader.pid, 0);
    EXPECT_EQ("", QORPLMStoreLockHolders(store)) << "a reader keeps no writer out";
  }
  Holder writer(store + "-shm", false, F_WRLCK);
  ASSERT_GT(writer.pid, 0);
  EXPECT_EQ("process " + std::to_string(writer.pid) + " (" + Name(writer.pid) + ")",
            QORPLMStoreLockHolders(store));
  Holder import(store + ".import-lock", true, 0);
  ASSERT_GT(import.pid, 0);
  pid_t first = std::min(writer.pid, import.pid), second = std::max(writer.pid, import.pid);
  EXPECT_EQ("processes " + std::to_string(first) + " (" + Name(first) + "), " +
                std::to_string(second) + " (" + Name(second) + ")",
            QORPLMStoreLockHolders(store));
  EXPECT_EQ("", QORPLMStoreLockHolders(dir.File("other.db"))) << "a store that is not there";
}

}  // namespace
