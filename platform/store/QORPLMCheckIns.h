// The storage service's state in the store: check-in tickets, receipts with
// their received files, the objects that web imports create, and the sweep
// of what has expired. Tickets and receipts are kept under the digests that
// the service makes of them ("keys"), never as the texts that clients hold.
//
// The calls that belong together run in one QORPLMStore::Transaction of the
// caller (a check-in: UseTicket and AddReceipt; an import: LoadReceipt and
// CreateWebObject); the sweep runs in one of its own.
//
// Thread safety: as QORPLMStore; the functions keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/QORPLMStore.h"

// A check-in ticket.
struct QORPLMTicket {
  std::string key;
  std::string kind;  // "Component" or "DerivedOutput"
  std::string context;
  int64_t createdAt = 0, expiresAt = 0;  // seconds since the epoch
  bool used = false;
};

// Adds "ticket" (its "used" is ignored: a new ticket is unused). Returns S_OK
// or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMAddTicket(QORPLMStore& store, const QORPLMTicket& ticket);
// Reads the ticket "key". Returns S_OK, S_FALSE (ticket untouched) when there
// is none, or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMLoadTicket(QORPLMStore& store, const std::string& key,
                                             QORPLMTicket& ticket);
// Marks the ticket "key" used. Returns S_OK, S_FALSE when it was used
// already (or is gone), or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMUseTicket(QORPLMStore& store, const std::string& key);

// A file received under a receipt.
struct QORPLMReceivedFile {
  std::string field;  // "file_0", "file_1", "file_2"
  std::string filename, md5;
  int64_t size = 0;
  std::string storedName;  // in the service's files folder
};

struct QORPLMReceipt {
  std::string key;
  std::string kind;  // of the ticket it was received with
  std::string ticketKey;
  std::string context;
  int64_t createdAt = 0, expiresAt = 0;
  std::string serviceRun;                           // the run of the service that issued it
  bool used = false;                                // an import took it
  std::map<std::string, QORPLMReceivedFile> files;  // by field
};

// Adds "receipt" with its files. Returns S_OK or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMAddReceipt(QORPLMStore& store, const QORPLMReceipt& receipt);
// Reads the receipt "key" with its files. Returns S_OK, S_FALSE (receipt
// untouched) when there is none, or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMLoadReceipt(QORPLMStore& store, const std::string& key,
                                              QORPLMReceipt& receipt);

// A file of a web object.
struct QORPLMWebFile {
  std::string role;  // "AuthoringFile", "VisualizationFile", "DerivedOutput"
  int64_t position = 0;
  std::string filename, md5, format;
  int64_t size = 0;
  std::string storedName;
};

// An object that a web import creates, or that the lookup finds.
struct QORPLMWebObject {
  std::string physicalId;
  std::string type, title, description;
  std::string importSource, importId, importStamp;
  std::string space;  // the collaborative space of the importing context
  std::vector<QORPLMWebFile> files;
};

enum class QORPLMWebImport {
  kCreated,
  kAlreadyImported,  // an object of that import identifier exists in the space
  kReceiptUsed,      // another import took one of the receipts first
};

// Creates "object" with its files and marks the receipts "receiptKeys" used
// by it. Two imports of one import identifier in one space give one object
// whatever their timing: the store's unique index refuses the second one.
// Returns S_OK with "outcome" set (nothing is written unless kCreated; the
// caller's transaction must then be rolled back) or a store failure code.
// REQUIRES: a transaction of the caller is open.
QOR_PLATFORM_EXPORT HRESULT QORPLMCreateWebObject(QORPLMStore& store, const QORPLMWebObject& object,
                                                  const std::vector<std::string>& receiptKeys,
                                                  QORPLMWebImport& outcome);

// The web objects of "importId" from "importSource" in "space", oldest
// first, with their files (authoring, visualization, then derived outputs),
// read in one read transaction of its own. Returns S_OK or a store failure
// code. REQUIRES: no transaction of the caller is open.
QOR_PLATFORM_EXPORT HRESULT QORPLMFindWebObjects(QORPLMStore& store, const std::string& space,
                                                 const std::string& importSource,
                                                 const std::string& importId,
                                                 std::vector<QORPLMWebObject>& objects);

// Whether a receipt names the stored file "storedName". Returns S_OK when
// one does, S_FALSE when none does, or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMIsReceivedFile(QORPLMStore& store, const std::string& storedName);

// Ends, at second "now", the receipts still valid that a run of the service
// not in "liveRuns" issued: they rest on that run's tokens. On a store on a
// server, a run that holds its lock (QORPLMHoldServiceRun) is live too, and
// so is every run for "graceSeconds" after the server started (at least
// kQORServiceRunGraceSeconds but where a test knows that no server
// restarted). The next sweep removes them, with the files of those never
// used. Returns S_OK or a store failure code (nothing is changed then).
QOR_PLATFORM_EXPORT HRESULT QORPLMEndReceiptsOfEndedRuns(QORPLMStore& store,
                                                         const std::set<std::string>& liveRuns,
                                                         int64_t now, int graceSeconds);

// ---- A store on a server: the services' runs and keys -----------------------
//
// Such a store has no folder beside it for the services' run files. A run
// holds a session advisory lock of the server instead, on a connection kept
// for it, for as long as it serves; the server frees it when that session
// ends: with the process that held it (killed with -9 too), or when the
// server restarts. The lock is one of 2^32, by a hash of the run's
// identifier: two runs that share one count as live while either is.
//
// A run takes its lock again every kQORServiceRunRenewSeconds (a server
// that restarted freed it); for kQORServiceRunGraceSeconds after a server
// started, no run counts as ended by its lock, so that the runs still going
// have the time to take theirs again.
constexpr int kQORServiceRunRenewSeconds = 2;
constexpr int kQORServiceRunGraceSeconds = 10;
static_assert(kQORServiceRunRenewSeconds * 4 <= kQORServiceRunGraceSeconds,
              "the grace after a restart outlasts renewals");

// Makes sure that the connection of "store" holds the lock of run "run",
// taking it when it does not (a new connection, after the server
// restarted). Returns S_OK, E_NOTIMPL on a store file (its runs are told by
// their run files), or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMHoldServiceRun(QORPLMStore& store, const std::string& run);

// The key kept for a service's URL: the SHA-256 of the key, in lower-case
// hex, never the key itself.
struct QORPLMServiceKey {
  std::string digest;
  std::string createdAt;  // "2027-01-02T10:11:12.345Z"
};

// Reads the key kept for the service at "origin" ("http://host:port").
// Returns S_OK, S_FALSE (key untouched) when none is kept, E_NOTIMPL on a
// store file (which keeps none), or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMLoadServiceKey(QORPLMStore& store, const std::string& origin,
                                                 QORPLMServiceKey& key);
// Keeps "digest" as the key of the service at "origin", instead of any
// earlier one. Returns S_OK, E_NOTIMPL on a store file, or a store failure
// code.
QOR_PLATFORM_EXPORT HRESULT QORPLMSaveServiceKey(QORPLMStore& store, const std::string& origin,
                                                 const std::string& digest);

// What a sweep removed.
struct QORPLMSweepCounts {
  int64_t tickets = 0;
  int64_t receipts = 0;
};

// Removes, in one transaction, the tickets and receipts that have expired at
// second "now"; "removeFile(storedName)" is called, inside the transaction,
// for each file of a receipt that no import used. No import can take a
// receipt while the sweep removes its files. Returns S_OK or a store
// failure code (nothing is removed from the store then).
QOR_PLATFORM_EXPORT HRESULT QORPLMSweepExpired(
    QORPLMStore& store, int64_t now, const std::function<void(const std::string&)>& removeFile,
    QORPLMSweepCounts& counts);
