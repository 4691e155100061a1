/*
 * Runs the SQL behind the check-in life cycle: a ticket is added and used up, a receipt is stored
 * with one row per file, and an import turns receipts into an object by setting their used_by.
 * Claims are settled in the database, by updates that match a row only while it is unclaimed and
 * whose change count tells who won. Adding, claiming and importing leave the transaction to the
 * caller, while the web object lookup, the ending of runs and the sweep open their own. Expiry
 * links the last two: ending a run moves its receipts' expires_at to now, and the sweep deletes
 * whatever expires at or before its own now.
 */
#include "store/QORPLMCheckIns.h"

#include <algorithm>
#include <utility>

#include "store/QORStoreEngine.h"

HRESULT QORPLMAddTicket(QORPLMStore& store, const QORPLMTicket& ticket) {
  // The insert leaves out "used", so the column takes its default; QORPLMUseTicket matches the row
  // only while that value is 0.
  QORStoreUse add(store,
                  "INSERT INTO checkin_tickets (ticket, kind, context, created_at, expires_at) "
                  "VALUES ($1, $2, $3, $4, $5)");
  QOR_RETURN_IF_FAILED(add.Status());
  add.Bind(1, ticket.key);
  add.Bind(2, ticket.kind);
  add.Bind(3, ticket.context);
  add->Bind(4, ticket.createdAt);
  add->Bind(5, ticket.expiresAt);
  return add.Run();
}

HRESULT QORPLMLoadTicket(QORPLMStore& store, const std::string& key, QORPLMTicket& ticket) {
  QORStoreUse find(store,
                   "SELECT kind, context, created_at, expires_at, used FROM checkin_tickets "
                   "WHERE ticket = $1");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, key);
  HRESULT hr = find->Step();
  // Both "no such ticket" (S_FALSE) and a failure leave here, before the first write to "ticket".
  // An expired or used ticket is still returned as found: the caller has to look at expiresAt and
  // used.
  if (hr != S_OK) return hr;
  ticket.key = key;
  ticket.kind = find->Text(0);
  ticket.context = find->Text(1);
  ticket.createdAt = find->Int(2);
  ticket.expiresAt = find->Int(3);
  ticket.used = find->Int(4) != 0;
  return S_OK;
}

HRESULT QORPLMUseTicket(QORPLMStore& store, const std::string& key) {
  // Test and mark are one statement, so of two callers racing for a ticket just one changes the
  // row. Reading "used" first and updating afterwards would let both through.
  QORStoreUse use(store, "UPDATE checkin_tickets SET used = 1 WHERE ticket = $1 AND used = 0");
  QOR_RETURN_IF_FAILED(use.Status());
  use.Bind(1, key);
  QOR_RETURN_IF_FAILED(use.Run());
  // One changed row means that this call claimed the ticket. Zero covers a ticket used before and
  // a key that does not exist, which the caller cannot tell apart here.
  return use->Changes() == 1 ? S_OK : S_FALSE;
}

// Writes the receipt row, then a row for each file. A failure at the second of three files leaves
// the receipt and one file written, so the caller must roll its transaction back on any failure
// code.
HRESULT QORPLMAddReceipt(QORPLMStore& store, const QORPLMReceipt& receipt) {
  QORStoreUse add(store,
                  "INSERT INTO checkin_receipts (receipt, kind, ticket, context, created_at, "
                  "expires_at, service_run) VALUES ($1, $2, $3, $4, $5, $6, $7)");
  QOR_RETURN_IF_FAILED(add.Status());
  add.Bind(1, receipt.key);
  add.Bind(2, receipt.kind);
  add.Bind(3, receipt.ticketKey);
  add.Bind(4, receipt.context);
  add->Bind(5, receipt.createdAt);
  add->Bind(6, receipt.expiresAt);
  add.Bind(7, receipt.serviceRun);
  QOR_RETURN_IF_FAILED(add.Run());
  QORStoreUse put(store,
                  "INSERT INTO receipt_files (receipt, field, filename, size, md5, stored_name) "
                  "VALUES ($1, $2, $3, $4, $5, $6)");
  QOR_RETURN_IF_FAILED(put.Status());
  for (const auto& entry : receipt.files) {
    const QORPLMReceivedFile& file = entry.second;
    // One prepared statement serves all the files; it has to be reset after a run before it takes
    // the next file's values.
    put->Reset();
    put.Bind(1, receipt.key);
    // The map's key is what is stored as the field, not file.field. QORPLMLoadReceipt fills both
    // from this column.
    put.Bind(2, entry.first);
    put.Bind(3, file.filename);
    put->Bind(4, file.size);
    put.Bind(5, file.md5);
    put.Bind(6, file.storedName);
    QOR_RETURN_IF_FAILED(put.Run());
  }
  return S_OK;
}

HRESULT QORPLMLoadReceipt(QORPLMStore& store, const std::string& key, QORPLMReceipt& receipt) {
  // Built aside and moved out at the end, so that a failure while reading the files does not leave
  // the caller with half a receipt.
  QORPLMReceipt found;
  {
    QORStoreUse find(store,
                     "SELECT kind, ticket, context, created_at, expires_at, service_run, used_by "
                     "FROM checkin_receipts WHERE receipt = $1");
    QOR_RETURN_IF_FAILED(find.Status());
    find.Bind(1, key);
    HRESULT hr = find->Step();
    if (hr != S_OK) return hr;
    found.key = key;
    found.kind = find->Text(0);
    found.ticketKey = find->Text(1);
    found.context = find->Text(2);
    found.createdAt = find->Int(3);
    found.expiresAt = find->Int(4);
    found.serviceRun = find->Text(5);
    // There is no flag column for receipts: one counts as used once used_by holds the object that
    // took it. QORPLMCreateWebObject sets that.
    found.used = !find->IsNull(6);
  }
  QORStoreUse files(store,
                    "SELECT field, filename, size, md5, stored_name FROM receipt_files "
                    "WHERE receipt = $1");
  QOR_RETURN_IF_FAILED(files.Status());
  files.Bind(1, key);
  HRESULT hr;
  while ((hr = files->Step()) == S_OK) {
    QORPLMReceivedFile& file = found.files[files->Text(0)];
    file.field = files->Text(0);
    file.filename = files->Text(1);
    file.size = files->Int(2);
    file.md5 = files->Text(3);
    file.storedName = files->Text(4);
  }
  // The loop ends on S_FALSE after the last row or on a failure, and only the failure is an error.
  // A receipt without files loads with an empty map.
  if (FAILED(hr)) return hr;
  receipt = std::move(found);
  return S_OK;
}

// Works in three steps: insert the object, insert its files, claim the receipts. The object comes
// first because a conflict there ends the call before anything is written. A lost receipt shows
// only at the last step, when rows are already in place, which is why the caller has to roll back.
HRESULT QORPLMCreateWebObject(QORPLMStore& store, const QORPLMWebObject& object,
                              const std::vector<std::string>& receiptKeys,
                              QORPLMWebImport& outcome) {
  // The name is the title, as the import request gives no other.
  QORStoreUse add(store,
                  "INSERT INTO plm_objects (physical_id, type, name, title, description, origin, "
                  "import_source, import_id, import_stamp, space) "
                  "VALUES ($1, $2, $3, $3, $4, 'web', $5, $6, $7, $8) "
                  "ON CONFLICT (space, import_source, import_id) WHERE origin = 'web' DO NOTHING");
  QOR_RETURN_IF_FAILED(add.Status());
  add.Bind(1, object.physicalId);
  add.Bind(2, object.type);
  add.Bind(3, object.title);
  add.Bind(4, object.description);
  add.Bind(5, object.importSource);
  add.Bind(6, object.importId);
  add.Bind(7, object.importStamp);
  add.Bind(8, object.space);
  QOR_RETURN_IF_FAILED(add.Run());
  // DO NOTHING makes a conflict on the import identifier a success with no changed row, so the
  // count is what reveals it. The conflict clause covers that one index: a clash on another unique
  // constraint still comes back as a failure code.
  if (add->Changes() != 1) {
    outcome = QORPLMWebImport::kAlreadyImported;
    return S_OK;
  }
  QORStoreUse file(store,
                   "INSERT INTO plm_object_files (physical_id, role, position, filename, size, "
                   "md5, format, stored_name) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)");
  QOR_RETURN_IF_FAILED(file.Status());
  for (const QORPLMWebFile& f : object.files) {
    file->Reset();
    file.Bind(1, object.physicalId);
    file.Bind(2, f.role);
    file->Bind(3, f.position);
    file.Bind(4, f.filename);
    file->Bind(5, f.size);
    file.Bind(6, f.md5);
    file.Bind(7, f.format);
    file.Bind(8, f.storedName);
    QOR_RETURN_IF_FAILED(file.Run());
  }
  // A receipt serves one import: whichever takes it first.
  QORStoreUse use(
      store, "UPDATE checkin_receipts SET used_by = $1 WHERE receipt = $2 AND used_by IS NULL");
  QOR_RETURN_IF_FAILED(use.Status());
  // Counts the receipts that this call really claimed. The caller may have loaded a receipt as
  // unused a moment ago, but the "used_by IS NULL" test in the update is what decides.
  int64_t taken = 0;
  for (const std::string& key : receiptKeys) {
    use->Reset();
    use.Bind(1, object.physicalId);
    use.Bind(2, key);
    QOR_RETURN_IF_FAILED(use.Run());
    taken += use->Changes();
  }
  // Each key must have changed one row. With three keys of which one was taken earlier, taken is 2
  // and the outcome is kReceiptUsed. A key that does not exist, or one listed twice, falls short
  // in the same way; an empty list gives 0 == 0 and kCreated.
  outcome = taken == static_cast<int64_t>(receiptKeys.size()) ? QORPLMWebImport::kCreated
                                                              : QORPLMWebImport::kReceiptUsed;
  return S_OK;
}

namespace {

// Where a file's role puts it in an object's list: authoring, then
// visualization, then the rest.
int RoleRank(const std::string& role) {
  if (role == "AuthoringFile") return 0;
  if (role == "VisualizationFile") return 1;
  // "DerivedOutput" and any role not named above share this rank, so among them the position
  // decides.
  return 2;
}

}  // namespace

// The orders are made here rather than by the queries: on SQLite an ORDER BY
// that no index gives costs a temporary sorter (and its allocations) per
// lookup, for what is almost always one object with three files.
HRESULT QORPLMFindWebObjects(QORPLMStore& store, const std::string& space,
                             const std::string& importSource, const std::string& importId,
                             std::vector<QORPLMWebObject>& objects) {
  // The objects and their files from one snapshot, which on SQLite also
  // takes the store's read lock once instead of once per statement.
  QORPLMStore::ReadTransaction snapshot(store);
  QOR_RETURN_IF_FAILED(snapshot.Status());
  // The two dialects get different queries: PostgreSQL sorts by itself, while SQLite returns
  // created_at and rowid as two more columns for the sort below.
  bool sqlite = store.Dialect() == QORStoreDialect::kSqlite;
  std::vector<QORPLMWebObject> found;
  // Oldest first (creation time, then creation order), for SQLite.
  std::vector<std::pair<std::string, int64_t>> created;
  {
    QORStoreUse find(store,
                     sqlite ? "SELECT physical_id, type, title, description, import_stamp, "
                              "created_at, rowid FROM plm_objects WHERE origin = 'web' AND "
                              "space = $1 AND import_source = $2 AND import_id = $3"
                            : "SELECT physical_id, type, title, description, import_stamp "
                              "FROM plm_objects WHERE origin = 'web' AND space = $1 AND "
                              "import_source = $2 AND import_id = $3 ORDER BY created_at, seq");
    QOR_RETURN_IF_FAILED(find.Status());
    find.Bind(1, space);
    find.Bind(2, importSource);
    find.Bind(3, importId);
    HRESULT hr;
    while ((hr = find->Step()) == S_OK) {
      QORPLMWebObject object;
      object.physicalId = find->Text(0);
      object.type = find->Text(1);
      object.title = find->Text(2);
      object.description = find->Text(3);
      object.importStamp = find->Text(4);
      object.importSource = importSource;
      object.importId = importId;
      object.space = space;
      found.push_back(std::move(object));
      // Kept in step with "found": created[i] belongs to found[i]. Columns 5 and 6 exist only in
      // the SQLite query.
      if (sqlite) created.emplace_back(find->Text(5), find->Int(6));
    }
    if (FAILED(hr)) return hr;
  }
  if (found.size() > 1 && sqlite) {
    // Sorts indexes rather than objects, because the sort keys sit in a separate vector that must
    // stay aligned. With created times 12, 11, 11 and rowids 7, 9, 4 the order becomes 2, 1, 0:
    // equal times fall back to the rowid. Times are compared as text.
    std::vector<size_t> order(found.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&created](size_t a, size_t b) { return created[a] < created[b]; });
    std::vector<QORPLMWebObject> sorted;
    // Moving is fine here because "order" holds each index once, so no object is read after it was
    // emptied.
    for (size_t i : order) sorted.push_back(std::move(found[i]));
    found.swap(sorted);
  }
  // The primary key gives (role, position) without a sort; the roles' own
  // order is then made stable, keeping position order within a rank.
  QORStoreUse files(store,
                    "SELECT role, position, filename, md5, format, size, stored_name "
                    "FROM plm_object_files WHERE physical_id = $1 ORDER BY role, position");
  QOR_RETURN_IF_FAILED(files.Status());
  for (QORPLMWebObject& object : found) {
    files->Reset();
    files.Bind(1, object.physicalId);
    HRESULT hr;
    while ((hr = files->Step()) == S_OK)
      object.files.push_back({files->Text(0), files->Int(1), files->Text(2), files->Text(3),
                              files->Text(4), files->Int(5), files->Text(6)});
    if (FAILED(hr)) return hr;
    // The query returns roles alphabetically: AuthoringFile, DerivedOutput, VisualizationFile.
    // Their ranks are 0, 2, 1, so this sort moves the visualization ahead of the derived output.
    std::stable_sort(object.files.begin(), object.files.end(),
                     [](const QORPLMWebFile& a, const QORPLMWebFile& b) {
                       int ra = RoleRank(a.role), rb = RoleRank(b.role);
                       return ra != rb ? ra < rb : a.position < b.position;
                     });
  }
  // The caller's list is replaced as a whole, and only on success. No match gives an empty list
  // with S_OK, not S_FALSE.
  objects = std::move(found);
  return S_OK;
}

HRESULT QORPLMIsReceivedFile(QORPLMStore& store, const std::string& storedName) {
  QORStoreUse find(store, "SELECT 1 FROM receipt_files WHERE stored_name = $1");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, storedName);
  // The existence of a row is the whole answer, so Step's result is returned as it is. The query
  // sets no condition on the receipt: a file of a used or expired one counts until its row is
  // gone.
  return find->Step();
}

namespace {

// The advisory lock of the run RUN (an SQL text) in pg_locks "l": its
// two-key form, the first key 736451 for the services' runs, in this
// database.
#define QOR_SERVICE_RUN_LOCK(RUN)                                                          \
  "l.locktype = 'advisory' AND l.database = (SELECT oid FROM pg_database WHERE datname = " \
  "current_database()) AND l.classid = 736451 AND l.objid = hashtext(" RUN                 \
  ")::oid AND l.objsubid = 2"

}  // namespace

// Meant to be called again and again on the same connection. The query first looks in pg_locks for
// this run's lock held by this very session (pg_backend_pid) and tries to take it only when there
// is none. The lock belongs to the session, so "store" must stay connected for as long as the run
// is to count as live. The key numbers here and in QOR_SERVICE_RUN_LOCK must agree, or the held
// lock would not be recognised. hashtext can be negative, hence the macro's cast to oid: -1
// appears in pg_locks as 4294967295.
HRESULT QORPLMHoldServiceRun(QORPLMStore& store, const std::string& run) {
  if (store.Dialect() != QORStoreDialect::kPostgres) return E_NOTIMPL;
  // Taken once per session: pg_try_advisory_lock would stack a lock at each
  // call. One that another session holds (a run of the same hash) is left to
  // it.
  QORStoreUse hold(store,
                   "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_locks l WHERE " QOR_SERVICE_RUN_LOCK(
                       "$1") " AND l.pid = pg_backend_pid() AND l.granted) THEN true "
                             "ELSE pg_try_advisory_lock(736451, hashtext($1)) END");
  QOR_RETURN_IF_FAILED(hold.Status());
  hold.Bind(1, run);
  return hold.Run();
}

HRESULT QORPLMLoadServiceKey(QORPLMStore& store, const std::string& origin, QORPLMServiceKey& key) {
  if (store.Dialect() != QORStoreDialect::kPostgres) return E_NOTIMPL;
  QORStoreUse find(store, "SELECT key_digest, created_at FROM service_keys WHERE origin = $1");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, origin);
  HRESULT hr = find->Step();
  if (hr != S_OK) return hr;
  key.digest = find->Text(0);
  key.createdAt = find->Text(1);
  return S_OK;
}

HRESULT QORPLMSaveServiceKey(QORPLMStore& store, const std::string& origin,
                             const std::string& digest) {
  if (store.Dialect() != QORStoreDialect::kPostgres) return E_NOTIMPL;
  // The insert gives no created_at, so EXCLUDED.created_at is the column's default for the new
  // row. Replacing a key therefore renews its time too, instead of keeping that of the earlier
  // key.
  QORStoreUse save(store,
                   "INSERT INTO service_keys (origin, key_digest) VALUES ($1, $2) "
                   "ON CONFLICT (origin) DO UPDATE SET key_digest = EXCLUDED.key_digest, "
                   "created_at = EXCLUDED.created_at");
  QOR_RETURN_IF_FAILED(save.Status());
  save.Bind(1, origin);
  save.Bind(2, digest);
  return save.Run();
}

// Collects the runs that have ended, then cuts their receipts short, all in one transaction. On
// SQLite "liveRuns" is the sole evidence of life, so an empty set ends the valid receipts of every
// run. Receipts with no service_run are left alone.
HRESULT QORPLMEndReceiptsOfEndedRuns(QORPLMStore& store, const std::set<std::string>& liveRuns,
                                     int64_t now, int graceSeconds) {
  QORPLMStore::Transaction tx(store);
  QOR_RETURN_IF_FAILED(tx.Status());
  std::vector<std::string> ended;
  {
    // The second text is PostgreSQL's. Its start time condition holds for the whole query: with
    // graceSeconds 10 and a server started 4 seconds ago it returns no rows, so no run is ended.
    QORStoreUse find(
        store,
        "SELECT DISTINCT service_run FROM checkin_receipts "
        "WHERE service_run IS NOT NULL AND expires_at > $1",
        "SELECT DISTINCT r.service_run FROM checkin_receipts r "
        "WHERE r.service_run IS NOT NULL AND r.expires_at > $1 AND NOT EXISTS ("
        "SELECT 1 FROM pg_locks l WHERE " QOR_SERVICE_RUN_LOCK("r.service_run") " AND l.granted) "
        // A server that restarted lately freed every run's lock: the runs
        // still going take theirs again within the renewal time.
        "AND pg_postmaster_start_time() < clock_timestamp() - make_interval(secs => $2)");
    QOR_RETURN_IF_FAILED(find.Status());
    find->Bind(1, now);
    // The SQLite text has no $2, so the grace is bound for PostgreSQL alone.
    if (store.Dialect() == QORStoreDialect::kPostgres)
      find->Bind(2, static_cast<int64_t>(graceSeconds));
    HRESULT hr;
    // The names are gathered first, so that the updates start after this query, which reads the
    // same table, is done.
    while ((hr = find->Step()) == S_OK)
      if (!liveRuns.count(find->Text(0))) ended.push_back(find->Text(0));
    if (FAILED(hr)) return hr;
  }
  // Sets expires_at to now rather than deleting, which leaves the files to QORPLMSweepExpired; its
  // "expires_at <= now" matches such a receipt from the same second on. The "expires_at > $1" test
  // keeps a receipt that has already expired from being given a later end.
  QORStoreUse end(store,
                  "UPDATE checkin_receipts SET expires_at = $1 "
                  "WHERE service_run = $2 AND expires_at > $1");
  QOR_RETURN_IF_FAILED(end.Status());
  for (const std::string& run : ended) {
    end->Reset();
    end->Bind(1, now);
    end.Bind(2, run);
    QOR_RETURN_IF_FAILED(end.Run());
  }
  return tx.Commit();
}

HRESULT QORPLMSweepExpired(QORPLMStore& store, int64_t now,
                           const std::function<void(const std::string&)>& removeFile,
                           QORPLMSweepCounts& counts) {
  // Cleared first and filled only after the commit, so a failed sweep reports zeros rather than
  // rows whose removal was rolled back.
  counts = QORPLMSweepCounts();
  // In a write transaction, so that no import takes a receipt whose files
  // are being removed: SQLite lets no other writer in; on PostgreSQL the
  // receipts are locked, and an import that took one first keeps its files.
  QORPLMStore::Transaction tx(store);
  QOR_RETURN_IF_FAILED(tx.Status());
  {
    // Must run before the deletes, since the stored names are found through the receipt rows.
    // Receipts that an import took are deleted below as well, but their files are not listed here:
    // the object still refers to them.
    QORStoreUse unused(store,
                       "SELECT f.stored_name FROM checkin_receipts r JOIN receipt_files f ON "
                       "f.receipt = r.receipt WHERE r.expires_at <= $1 AND r.used_by IS NULL",
                       "SELECT f.stored_name FROM checkin_receipts r JOIN receipt_files f ON "
                       "f.receipt = r.receipt WHERE r.expires_at <= $1 AND r.used_by IS NULL "
                       "FOR UPDATE OF r");
    QOR_RETURN_IF_FAILED(unused.Status());
    unused->Bind(1, now);
    // File removal is not undone by a rollback. If a later step fails, the rows stay and the next
    // sweep passes the same names again, so removeFile must cope with a file that is already gone.
    HRESULT hr;
    while ((hr = unused->Step()) == S_OK) removeFile(unused->Text(0));
    if (FAILED(hr)) return hr;
  }
  QORPLMSweepCounts removed;
  // Pairs each table with its counter. A table name cannot be a bound parameter, so it is joined
  // into the text below; it comes from these two literals and no input reaches it.
  for (auto [table, count] : {std::pair{"checkin_receipts", &removed.receipts},
                              std::pair{"checkin_tickets", &removed.tickets}}) {
    QORStoreUse remove(store, std::string("DELETE FROM ") + table + " WHERE expires_at <= $1");
    QOR_RETURN_IF_FAILED(remove.Status());
    remove->Bind(1, now);
    QOR_RETURN_IF_FAILED(remove.Run());
    *count = remove->Changes();
  }
  QOR_RETURN_IF_FAILED(tx.Commit());
  counts = removed;
  return S_OK;
}
