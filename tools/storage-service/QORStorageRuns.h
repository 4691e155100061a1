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
// A store on a database server has no folder beside it. There a run holds
// the server's lock of its identifier instead (QORPLMHoldServiceRun, on a
// connection of its own), and the service keeps one key for its URL from
// one run to the next, so that the clients on other machines that were
// handed its credentials file keep theirs: the key lies in the file of the
// URL in QOR_HOME (QORServiceKeyFile, owner-only), and the store keeps its
// SHA-256 for the URL's origin (QORPLMSaveServiceKey).
//
// Thread safety: one thread at a time per object; the functions may be
// called from any thread.
#pragma once

#include <set>
#include <string>

#include "store/QORPLMStore.h"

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

// For the service at "baseUrl" over "storeName", a store on a database
// server opened as "store": the key kept in the key file "keyFile" when the
// store keeps its SHA-256 for the URL's origin, else a new one (a first
// start at this URL, a key file lost, or a key that the store's keeper
// withdrew by deleting its row). Sets "fresh" when the key is new: it must
// then be written (QORWriteServiceKey) before it is used; and "replaces"
// when it takes the place of an earlier key (a key file or a row was there).
// False with a message in "error" (a store failure).
bool QORFindKeptServiceKey(QORPLMStore& store, const std::string& keyFile,
                           const std::string& baseUrl, std::string& key, bool& fresh,
                           bool& replaces, std::string& error);
// Writes "text" (the key's credentials lines) as the key file "keyFile",
// owner-only, in place of any earlier one, and keeps the SHA-256 of "key"
// in the store for the origin of "baseUrl". False with a message in "error".
bool QORWriteServiceKey(QORPLMStore& store, const std::string& keyFile, const std::string& baseUrl,
                        const std::string& key, const std::string& text, std::string& error);
