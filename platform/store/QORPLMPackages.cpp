/*
 * Writes one imported package into the store through a single long transaction and one open bulk
 * stream of rows at a time. Begin starts the transaction, and each Add method calls Switch to make
 * its own table the current one, then fills the columns of one row in order. Changing table ends
 * the former stream first, so rows grouped by table cost one stream each. Commit closes the last
 * stream before it commits, and dropping the writer earlier leaves the rollback to the
 * transaction's destructor.
 */
#include "store/QORPLMPackages.h"

#include "store/QORStoreEngine.h"

// _site is empty both for a null site and for an empty one, so _hasSite keeps the two apart for
// the rows.
QORPLMPackageWriter::QORPLMPackageWriter(QORPLMStore& store, const char* siteId,
                                         std::string packagePath)
    : _store(store),
      // However long the package, other writers wait for it.
      _transaction(store, QORPLMStore::Transaction::kLong),
      _site(siteId ? siteId : ""),
      _hasSite(siteId != nullptr),
      _packagePath(std::move(packagePath)) {}

// Members go in reverse order of declaration: _rows is destroyed before _transaction, so the open
// stream is gone when the rollback runs.
QORPLMPackageWriter::~QORPLMPackageWriter() = default;

// The expected work is announced before the constructor runs, because constructing the writer
// already begins the transaction. "writer" is set only once that has succeeded; on failure it
// keeps what it held.
HRESULT QORPLMPackageWriter::Begin(QORPLMStore& store, const char* siteId,
                                   const std::string& packagePath, uint64_t manifestBytes,
                                   std::unique_ptr<QORPLMPackageWriter>& writer) {
  // The rows it gives take about as many pages as the manifest's text.
  store.Engine().ExpectWork(manifestBytes);
  std::unique_ptr<QORPLMPackageWriter> begun(new QORPLMPackageWriter(store, siteId, packagePath));
  QOR_RETURN_IF_FAILED(begun->_transaction.Status());
  writer = std::move(begun);
  return S_OK;
}

// Staying on the same table returns at once and keeps its stream open, so a thousand AddLink calls
// in a row share one stream, while alternating AddLink and AddFile would end and begin one at each
// call.
HRESULT QORPLMPackageWriter::Switch(Table table) {
  if (_table == table) return S_OK;
  if (_rows) {
    QOR_RETURN_IF_FAILED(_rows->End());
    _rows.reset();
  }
  _table = table;
  bool sqlite = _store.Dialect() == QORStoreDialect::kSqlite;
  // The column list, its count and the calls in the matching Add method must agree in number and
  // order: the 9 columns of plm_objects are the 9 values that AddObject writes.
  QORStoreBulkTarget target;
  switch (table) {
    case kObjects:
      target = {"plm_objects",
                "physical_id, type, name, title, description, origin, site_id, package_path,"
                " package_element_id",
                9, ""};
      break;
    case kLinks:
      target = {"plm_links", "parent_id, child_id, kind, position", 4, ""};
      break;
    case kFiles:
      target = {"plm_object_files",
                "physical_id, role, position, filename, size, md5, format, stored_name", 8, ""};
      break;
    case kMappings:
      // The environment is not listed, so a new row takes the schema's default. On a conflict
      // created_at is set explicitly, since a column default applies to inserts only; the moved
      // row then counts as new where rows are ordered by age.
      target = {"mappings",
                "component_type, external_id, physical_id, complete, site_id,"
                " package_path",
                6,
                std::string("ON CONFLICT (component_type, external_id) DO UPDATE SET"
                            " physical_id = excluded.physical_id, complete = excluded.complete,"
                            " site_id = excluded.site_id, package_path = excluded.package_path,"
                            " created_at = ") +
                    (sqlite ? "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"
                            : "to_char(statement_timestamp() AT TIME ZONE 'UTC',"
                              " 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")};
      break;
    case kNone:
      return S_OK;
  }
  return _store.Engine().BeginRows(target, _rows);
}

HRESULT QORPLMPackageWriter::AddObject(const std::string& physicalId, const std::string& type,
                                       const std::string& name, const std::string& title,
                                       const std::string& description,
                                       const std::string& elementId) {
  QOR_RETURN_IF_FAILED(Switch(kObjects));
  _rows->Text(physicalId);
  _rows->Text(type);
  _rows->Text(name);
  _rows->Text(title);
  _rows->Text(description);
  // The unique index on web imports covers only rows whose origin is 'web', so this value keeps
  // package objects out of it.
  _rows->Text("package");
  _rows->Text(_hasSite ? _site.c_str() : nullptr);
  _rows->Text(_packagePath);
  _rows->Text(elementId);
  return _rows->EndRow();
}

// (parent_id, position) is the table's primary key, so each link of one parent needs a position of
// its own.
HRESULT QORPLMPackageWriter::AddLink(const std::string& parentId, const std::string& childId,
                                     const char* kind, int64_t position) {
  QOR_RETURN_IF_FAILED(Switch(kLinks));
  _rows->Text(parentId);
  _rows->Text(childId);
  _rows->Text(kind);
  _rows->Int(position);
  return _rows->EndRow();
}

HRESULT QORPLMPackageWriter::AddFile(const std::string& physicalId, const std::string& role,
                                     int64_t position, const std::string& filename, int64_t size,
                                     const std::string& md5, const std::string& format,
                                     const std::string& path) {
  QOR_RETURN_IF_FAILED(Switch(kFiles));
  _rows->Text(physicalId);
  _rows->Text(role);
  _rows->Int(position);
  _rows->Text(filename);
  _rows->Int(size);
  _rows->Text(md5);
  _rows->Text(format);
  // The path fills the stored_name column.
  _rows->Text(path);
  return _rows->EndRow();
}

HRESULT QORPLMPackageWriter::AddMapping(const std::string& externalId,
                                        const std::string& physicalId, bool complete) {
  QOR_RETURN_IF_FAILED(Switch(kMappings));
  _rows->Text("KVDXXML");
  _rows->Text(externalId);
  _rows->Text(physicalId);
  _rows->Int(complete ? 1 : 0);
  _rows->Text(_hasSite ? _site.c_str() : nullptr);
  _rows->Text(_packagePath);
  return _rows->EndRow();
}

// Switching to kNone ends the open stream, so its rows and any failure they bring come before the
// commit. With no rows added, the table is kNone already and an empty transaction is committed.
HRESULT QORPLMPackageWriter::Commit() {
  QOR_RETURN_IF_FAILED(Switch(kNone));
  return _transaction.Commit();
}
