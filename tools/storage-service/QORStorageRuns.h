// The runs of the storage services over one store.
//
// Each run keeps a file in the folder beside the store (QORServiceFolder,
// "STORE.services", 0700), named by its run identifier: a credentials file
// (QORServiceCredentials.h) with its URLs and its key, owner-only, from which
// a client that shares the store takes its credential. The run holds a
// shared flock(2) on that file for as long as it runs, and had it locked
// before the file appeared under its name: a run file that can be locked
// exclusively is a run that ended without removing it (killed with -9).
//
// Thread safety: one thread at a time per object; the functions may be
// called from any thread.
#pragma once

#include <set>
#include <string>

class QORServiceRun {
 public:
  QORServiceRun() = default;
  // Withdraws the run's file.
  ~QORServiceRun();
  QORServiceRun(const QORServiceRun&) = delete;
  QORServiceRun& operator=(const QORServiceRun&) = delete;

  // Writes "text" as the file of run "runId" of the services of "store",
  // locked, and keeps it locked. False with a message in "error".
  // REQUIRES: not published yet.
  bool Publish(const std::string& store, const std::string& runId, const std::string& text,
               std::string& error);
  // Removes the run's file and lets go of its lock; nothing when none was
  // published.
  void Withdraw();

 private:
  std::string _path;
  int _fd = -1;
};

// The identifiers of the runs of "store" that are running, their own
// process's included; the files of ended runs are removed. False with a
// message in "error" when the folder cannot be read (a missing folder holds
// no run).
bool QORLiveServiceRuns(const std::string& store, std::set<std::string>& live, std::string& error);
