#include "store/QORPLMObjects.h"

#include <unordered_map>

#include "store/QORStoreEngine.h"

namespace {

// One statement per identifier: SQLite answers each from its cache of pages.
HRESULT LookUpOneByOne(
    QORPLMStore& store, size_t count, const std::function<void(size_t, char*)>& idAt,
    const std::function<void(size_t, const std::string&, const std::string&)>& found) {
  // The identifiers come in increasing order, so each page of the index is
  // wanted in one stretch and read once: a small cache serves as well as a
  // large one, and the memory stays the same however many are looked up.
  QOR_RETURN_IF_FAILED(store.Exec("PRAGMA cache_size = -8192"));
  QORStoreUse find(store, "SELECT type, origin FROM plm_objects WHERE physical_id = $1");
  QOR_RETURN_IF_FAILED(find.Status());
  char digits[32];
  for (size_t i = 0; i < count; ++i) {
    idAt(i, digits);
    find->Reset();
    find->Bind(1, digits, sizeof digits);
    HRESULT hr = find->Step();
    if (FAILED(hr)) return hr;
    if (hr == S_OK) found(i, find->Text(0), find->Text(1));
  }
  return S_OK;
}

// Many identifiers per statement, as an array: a database server answers a
// round trip per statement. Where probing the index for every identifier
// costs more than reading the table, the server reads the whole table once
// per statement: large batches keep those reads few, and still keep the
// array and its rows under a megabyte or so.
HRESULT LookUpInBatches(
    QORPLMStore& store, size_t count, const std::function<void(size_t, char*)>& idAt,
    const std::function<void(size_t, const std::string&, const std::string&)>& found) {
  const size_t kBatch = 20000;
  QORStoreUse find(store,
                   "SELECT physical_id, type, origin FROM plm_objects "
                   "WHERE physical_id = ANY($1::text[])");
  QOR_RETURN_IF_FAILED(find.Status());
  std::unordered_map<std::string, std::vector<size_t>> asked;
  std::string array;
  char digits[32];
  for (size_t first = 0; first < count; first += kBatch) {
    asked.clear();
    array = "{";
    for (size_t i = first; i < count && i < first + kBatch; ++i) {
      idAt(i, digits);
      std::string id(digits, sizeof digits);
      // Quoted, so that no character of an identifier reads as the array's.
      array += array.size() > 1 ? ",\"" : "\"";
      for (char c : id) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
      }
      array += '"';
      asked[id].push_back(i);
    }
    array += "}";
    find->Reset();
    find.Bind(1, array);
    HRESULT hr;
    while ((hr = find->Step()) == S_OK) {
      auto it = asked.find(find->Text(0));
      if (it == asked.end()) continue;
      std::string type = find->Text(1), origin = find->Text(2);
      for (size_t i : it->second) found(i, type, origin);
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

QORPLMMappingRow ReadMappingRow(QORStoreQuery& row) {
  return {row.Text(0), row.Text(1), row.Text(2), row.Int(3) == 1, row.Text(4), row.Int(5) != 0};
}

const char kMappingColumns[] =
    "SELECT m.component_type, m.external_id, m.physical_id, m.complete, o.type,"
    " CASE WHEN o.physical_id IS NULL THEN 0 ELSE 1 END FROM mappings m"
    " LEFT JOIN plm_objects o ON o.physical_id = m.physical_id WHERE ";

}  // namespace

HRESULT QORPLMLookUpObjects(
    QORPLMStore& store, size_t count, const std::function<void(size_t, char*)>& idAt,
    const std::function<void(size_t, const std::string&, const std::string&)>& found) {
  if (count == 0) return S_OK;
  // One snapshot for all, and no lock taken and given back for each one.
  QORPLMStore::ReadTransaction snapshot(store);
  QOR_RETURN_IF_FAILED(snapshot.Status());
  return store.Dialect() == QORStoreDialect::kSqlite ? LookUpOneByOne(store, count, idAt, found)
                                                     : LookUpInBatches(store, count, idAt, found);
}

HRESULT QORPLMReadObject(QORPLMStore& store, const std::string& physicalId, QORPLMObjectRow& row) {
  QORStoreUse find(store,
                   "SELECT physical_id, type, name, title, origin FROM plm_objects "
                   "WHERE physical_id = $1");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, physicalId);
  HRESULT hr = find->Step();
  if (hr != S_OK) return hr;
  row = {find->Text(0), find->Text(1), find->Text(2), find->Text(3), find->Text(4)};
  return S_OK;
}

HRESULT QORPLMReadChildren(QORPLMStore& store, const std::string& parentId,
                           std::vector<QORPLMChildLink>& children) {
  QORStoreUse list(store,
                   "SELECT child_id, kind FROM plm_links WHERE parent_id = $1 ORDER BY position");
  QOR_RETURN_IF_FAILED(list.Status());
  list.Bind(1, parentId);
  HRESULT hr;
  while ((hr = list->Step()) == S_OK) children.push_back({list->Text(0), list->Text(1)});
  return FAILED(hr) ? hr : S_OK;
}

HRESULT QORPLMFindMappingOfObject(QORPLMStore& store, const std::string& physicalId,
                                  const std::string& environment, QORPLMMappingRow& row) {
  QORStoreUse find(store, std::string(kMappingColumns) +
                              "m.physical_id = $1 AND m.environment = $2"
                              " ORDER BY m.created_at, m.external_id LIMIT 1");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, physicalId);
  find.Bind(2, environment);
  HRESULT hr = find->Step();
  if (hr == S_OK) row = ReadMappingRow(*find);
  return hr;
}

HRESULT QORPLMFindMapping(QORPLMStore& store, const std::string& componentType,
                          const std::string& externalId, const std::string& environment,
                          QORPLMMappingRow& row) {
  QORStoreUse find(store,
                   std::string(kMappingColumns) +
                       "m.external_id = $1 AND m.environment = $2 AND m.component_type = $3");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, externalId);
  find.Bind(2, environment);
  find.Bind(3, componentType);
  HRESULT hr = find->Step();
  if (hr == S_OK) row = ReadMappingRow(*find);
  return hr;
}
