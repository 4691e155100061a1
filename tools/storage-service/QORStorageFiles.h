// Received files in the service's files folder.
//
// A file arrives under "NAME.part" (NAME: 32 random hex digits, never a
// name from the request), is flushed to disk, and is renamed to NAME only
// after its receipt row is committed. A restart finishes those renames and
// removes the ".part" files of uploads that were cut off. Once a receipt
// has expired unused, its files are removed with it (QORSweepExpired); the
// files of a used receipt belong to the object imported with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QORStorageSupport.h"
#include "store/QORPLMCheckIns.h"

// One file being received. Thread safety: one thread at a time.
class QORIncomingFile {
 public:
  explicit QORIncomingFile(const std::string& folder);
  // Removes the partial file unless it was placed (QORPlaceReceivedFiles).
  ~QORIncomingFile();
  QORIncomingFile(const QORIncomingFile&) = delete;
  QORIncomingFile& operator=(const QORIncomingFile&) = delete;

  // False when the partial file could not be created.
  bool IsOpen() const { return _fd >= 0; }
  bool Write(const char* data, size_t size);
  // Flushes and closes the file; its digest is then known.
  bool Finish();
  // Renames the file into place, without syncing its folder (see
  // QORPlaceReceivedFiles, which does).
  bool Place();

  const std::string& Folder() const { return _folder; }
  const std::string& StoredName() const { return _name; }
  uint64_t Size() const { return _size; }
  const std::string& Md5() const { return _md5; }

 private:
  std::string _folder;
  std::string _name;
  int _fd = -1;
  uint64_t _size = 0;
  QORMd5 _digest;
  std::string _md5;
  bool _placed = false;
};

// Renames "files", all in one folder, into place and then syncs that folder
// once, so that every rename that succeeded is on disk when it returns: one
// sync for the files of a check-in instead of one per file. Returns how many
// could not be renamed (each is finished at the next start).
int QORPlaceReceivedFiles(const std::vector<QORIncomingFile*>& files);

// What a sweep removed.
struct QORSweepCounts {
  int64_t tickets = 0;
  int64_t receipts = 0;
  int64_t files = 0;
};

// Removes, in one transaction, the check-in tickets and receipts that have
// expired at second "now", and the files of the receipts that were never
// used. False with a message in "error" when the store fails (what was
// removed then stays removed; the rest waits for the next sweep).
bool QORSweepExpired(QORPLMStore& store, const std::string& files, int64_t now,
                     QORSweepCounts& counts, std::string& error);
