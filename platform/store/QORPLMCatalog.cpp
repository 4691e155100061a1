#include "store/QORPLMCatalog.h"

#include <algorithm>
#include <set>

namespace {

// The columns of an object, in the order ReadObject takes them; "o" is
// plm_objects.
const char kObjectColumns[] =
    "o.physical_id, o.type, o.name, o.title, o.description, o.origin, o.import_source, "
    "o.import_id, o.import_stamp, o.site_id, o.package_path, o.package_element_id, o.created_at, "
    "(SELECT m.external_id FROM mappings m WHERE m.physical_id = o.physical_id "
    "ORDER BY m.rowid LIMIT 1)";
const int kObjectColumnCount = 14;

QORCatalogObject ReadObject(const QORPLMStore::Statement& row, int first) {
  QORCatalogObject o;
  std::string* fields[] = {&o.id,          &o.type,      &o.name,         &o.title,
                           &o.description, &o.origin,    &o.importSource, &o.importId,
                           &o.importStamp, &o.siteId,    &o.packagePath,  &o.packageElementId,
                           &o.createdAt,   &o.externalId};
  for (int i = 0; i < kObjectColumnCount; ++i) *fields[i] = row.ColumnText(first + i);
  return o;
}

// "text" as a LIKE pattern that matches it anywhere, with "\" escaping the
// pattern's own special characters.
std::string ContainsPattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern + "%";
}

// SQLite's LIKE reads a pattern only up to a NUL byte, so a text that holds
// one is looked for with instr(), which reads every byte (and lower(), which
// folds ASCII letters as LIKE does).
bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Whether "column" holds the text bound as ?2.
std::string Contains(const QORCatalogFilter& filter, const char* column) {
  if (HoldsNul(filter.match)) return std::string("instr(lower(") + column + "), lower(?2)) > 0";
  return std::string(column) + " LIKE ?2 ESCAPE '\\'";
}

// The WHERE clause of a listing. Only fixed SQL is chosen here; the values
// are bound as ?1 (origin) and ?2 (pattern). Separate texts for each case,
// rather than "?1 = '' OR ...", let the planner use the origin index.
std::string WhereClause(const QORCatalogFilter& filter) {
  std::string where;
  if (!filter.origin.empty()) where = " WHERE o.origin = ?1";
  if (!filter.match.empty()) {
    where += where.empty() ? " WHERE (" : " AND (";
    for (const char* column :
         {"o.title", "o.name", "o.description", "o.type", "o.import_id", "o.physical_id"})
      where += Contains(filter, column) + " OR ";
    where += "EXISTS (SELECT 1 FROM mappings m WHERE m.physical_id = o.physical_id AND " +
             Contains(filter, "m.external_id") + "))";
  }
  return where;
}

// The ORDER BY of a listing: the sort's column, then newest first. Only
// these fixed texts are ever put into the statement.
std::string OrderBy(const QORCatalogFilter& filter) {
  const char* direction = filter.descending ? " DESC" : " ASC";
  const char* column = "";
  switch (filter.sort) {
    case QORCatalogSort::kImported:
      return std::string(" ORDER BY o.created_at") + direction + ", o.rowid" + direction;
    case QORCatalogSort::kTitle:
      column =
          "lower(CASE WHEN o.title <> '' THEN o.title WHEN o.name <> '' THEN o.name "
          "ELSE o.physical_id END)";
      break;
    case QORCatalogSort::kType:
      column = "lower(o.type)";
      break;
    case QORCatalogSort::kOrigin:
      column = "o.origin";
      break;
    case QORCatalogSort::kImportKey:
      column =
          "coalesce(nullif(o.import_id, ''), (SELECT m.external_id FROM mappings m "
          "WHERE m.physical_id = o.physical_id ORDER BY m.rowid LIMIT 1), '')";
      break;
  }
  return std::string(" ORDER BY ") + column + direction + ", o.created_at DESC, o.rowid DESC";
}

void BindFilter(QORPLMStore::Statement& statement, const QORCatalogFilter& filter) {
  if (!filter.origin.empty()) statement.Bind(1, filter.origin);
  if (!filter.match.empty())
    statement.Bind(2, HoldsNul(filter.match) ? filter.match : ContainsPattern(filter.match));
}

HRESULT Count(QORPLMStore& store, const QORCatalogFilter& filter, int64_t& total) {
  std::string sql = "SELECT count(*) FROM plm_objects o" + WhereClause(filter);
  QORPLMStore::Statement count(store, sql.c_str());
  BindFilter(count, filter);
  HRESULT hr = count.Step();
  if (FAILED(hr)) return hr;
  total = count.ColumnInt(0);
  return S_OK;
}

HRESULT ReadFiles(QORPLMStore& store, const std::string& id, std::vector<QORCatalogFile>& files) {
  QORPLMStore::Statement list(
      store,
      "SELECT role, position, filename, format, md5, size, stored_name FROM plm_object_files "
      "WHERE physical_id = ?1 ORDER BY CASE role WHEN 'AuthoringFile' THEN 0 "
      "WHEN 'VisualizationFile' THEN 1 WHEN 'DerivedOutput' THEN 2 ELSE 3 END, role, position");
  list.Bind(1, id);
  HRESULT hr;
  while ((hr = list.Step()) == S_OK) {
    QORCatalogFile file;
    file.role = list.ColumnText(0);
    file.position = list.ColumnInt(1);
    file.filename = list.ColumnText(2);
    file.format = list.ColumnText(3);
    file.md5 = list.ColumnText(4);
    file.size = list.ColumnInt(5);
    file.storedName = list.ColumnText(6);
    files.push_back(file);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadMappings(QORPLMStore& store, const std::string& id,
                     std::vector<QORCatalogMapping>& mappings) {
  QORPLMStore::Statement list(
      store,
      "SELECT component_type, external_id, complete, environment, site_id, package_path, "
      "created_at FROM mappings WHERE physical_id = ?1 ORDER BY rowid");
  list.Bind(1, id);
  HRESULT hr;
  while ((hr = list.Step()) == S_OK) {
    QORCatalogMapping mapping;
    mapping.componentType = list.ColumnText(0);
    mapping.externalId = list.ColumnText(1);
    mapping.complete = list.ColumnInt(2) != 0;
    mapping.environment = list.ColumnText(3);
    mapping.siteId = list.ColumnText(4);
    mapping.packagePath = list.ColumnText(5);
    mapping.createdAt = list.ColumnText(6);
    mappings.push_back(mapping);
  }
  return FAILED(hr) ? hr : S_OK;
}

const char kChildLinks[] =
    " FROM plm_links l JOIN plm_objects o ON o.physical_id = l.child_id WHERE l.parent_id = ?1";

// The links of "id" as parent ("children") or as child ("parents"): at most
// "limit" (0 or less: all) from "offset" on.
HRESULT ReadLinks(QORPLMStore& store, const std::string& id, bool children,
                  std::vector<QORCatalogLink>& links, int64_t offset = 0, int64_t limit = 0) {
  std::string sql =
      std::string("SELECT l.kind, l.position, ") + kObjectColumns +
      (children ? std::string(kChildLinks) + " ORDER BY l.position, l.rowid"
                : " FROM plm_links l JOIN plm_objects o ON o.physical_id = l.parent_id"
                  " WHERE l.child_id = ?1 ORDER BY o.created_at, o.rowid, l.position") +
      " LIMIT ?2 OFFSET ?3";
  QORPLMStore::Statement list(store, sql.c_str());
  list.Bind(1, id).Bind(2, limit > 0 ? limit : int64_t(-1)).Bind(3, offset);
  HRESULT hr;
  while ((hr = list.Step()) == S_OK) {
    QORCatalogLink link;
    link.kind = list.ColumnText(0);
    link.position = list.ColumnInt(1);
    link.other = ReadObject(list, 2);
    links.push_back(link);
  }
  return FAILED(hr) ? hr : S_OK;
}

// The object that the instance "id" places: its first reference. Leaves
// "target" as it is when it has none.
HRESULT ReadTarget(QORPLMStore& store, const std::string& id, QORCatalogObject& target) {
  std::string sql = std::string("SELECT ") + kObjectColumns + kChildLinks +
                    " AND l.kind = 'reference' ORDER BY l.position LIMIT 1";
  QORPLMStore::Statement find(store, sql.c_str());
  HRESULT hr = find.Bind(1, id).Step();
  if (hr == S_OK) target = ReadObject(find, 0);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadOne(QORPLMStore& store, const std::string& id, QORCatalogObject& object) {
  std::string sql =
      std::string("SELECT ") + kObjectColumns + " FROM plm_objects o WHERE o.physical_id = ?1";
  QORPLMStore::Statement find(store, sql.c_str());
  HRESULT hr = find.Bind(1, id).Step();
  if (hr == S_OK) object = ReadObject(find, 0);
  return hr;
}

// Depth-first walk below the root, without recursion (a chain of links may
// be as deep as the store is large). Each level holds the children of the
// object above it and the next one to visit.
HRESULT Descend(QORPLMStore& store, const std::string& rootId, int64_t maxRows,
                QORCatalogTree& tree) {
  struct Level {
    std::string id;
    std::vector<QORCatalogLink> children;
    size_t next = 0;
  };
  std::vector<Level> path(1);
  path[0].id = rootId;
  // No level needs more children than the tree has rows.
  QOR_RETURN_IF_FAILED(ReadLinks(store, rootId, true, path[0].children, 0, maxRows));
  while (!path.empty()) {
    Level& level = path.back();
    if (level.next == level.children.size()) {
      path.pop_back();
      continue;
    }
    if (static_cast<int64_t>(tree.rows.size()) >= maxRows) {
      tree.cut = true;
      return S_OK;
    }
    const QORCatalogLink& child = level.children[level.next++];
    QORCatalogTreeRow row;
    row.depth = static_cast<int>(path.size());
    row.kind = child.kind;
    row.object = child.other;
    for (const Level& above : path) row.loop = row.loop || above.id == child.other.id;
    tree.rows.push_back(row);
    if (row.loop) continue;
    Level below;
    below.id = child.other.id;
    QOR_RETURN_IF_FAILED(ReadLinks(store, below.id, true, below.children, 0, maxRows));
    path.push_back(std::move(below));
  }
  return S_OK;
}

}  // namespace

const std::string& QORCatalogObject::Label() const {
  return !title.empty() ? title : !name.empty() ? name : id;
}

const std::string& QORCatalogObject::ImportKey() const {
  return !importId.empty() ? importId : externalId;
}

HRESULT QORCatalogList(QORPLMStore& store, const QORCatalogFilter& filter, QORCatalogPage& page) {
  if ((!filter.origin.empty() && filter.origin != "web" && filter.origin != "package") ||
      filter.offset < 0)
    return E_INVALIDARG;
  QORCatalogPage result;
  // One snapshot, so that the count and the rows agree.
  QORPLMStore::ReadTransaction snapshot(store);
  QOR_RETURN_IF_FAILED(snapshot.Status());
  QOR_RETURN_IF_FAILED(Count(store, filter, result.total));
  std::string sql = std::string("SELECT ") + kObjectColumns + " FROM plm_objects o" +
                    WhereClause(filter) + OrderBy(filter) + " LIMIT ?3 OFFSET ?4";
  QORPLMStore::Statement list(store, sql.c_str());
  BindFilter(list, filter);
  list.Bind(3, filter.limit > 0 ? filter.limit : int64_t(-1)).Bind(4, filter.offset);
  HRESULT hr;
  while ((hr = list.Step()) == S_OK) result.objects.push_back(ReadObject(list, 0));
  if (FAILED(hr)) return hr;
  page = std::move(result);
  return S_OK;
}

HRESULT QORCatalogRead(QORPLMStore& store, const std::string& id, QORCatalogEntry& entry,
                       int64_t childOffset, int64_t childLimit) {
  if (childOffset < 0) return E_INVALIDARG;
  QORCatalogEntry result;
  QORPLMStore::ReadTransaction snapshot(store);
  QOR_RETURN_IF_FAILED(snapshot.Status());
  HRESULT hr = ReadOne(store, id, result.object);
  if (hr == S_OK) hr = ReadFiles(store, id, result.files);
  if (hr == S_OK) hr = ReadMappings(store, id, result.mappings);
  if (hr == S_OK) hr = ReadLinks(store, id, false, result.parents);
  if (hr == S_OK) hr = ReadLinks(store, id, true, result.children, childOffset, childLimit);
  for (QORCatalogLink& child : result.children)
    if (hr == S_OK && child.kind == "instance")
      hr = ReadTarget(store, child.other.id, child.target);
  if (hr == S_OK) {
    QORPLMStore::Statement count(store, (std::string("SELECT count(*)") + kChildLinks).c_str());
    hr = count.Bind(1, id).Step();
    if (hr == S_OK) result.childCount = count.ColumnInt(0);
  }
  if (hr == S_OK) entry = std::move(result);
  return hr;
}

HRESULT QORCatalogFiles(QORPLMStore& store, const std::string& id,
                        std::vector<QORCatalogFile>& files) {
  std::vector<QORCatalogFile> found;
  QOR_RETURN_IF_FAILED(ReadFiles(store, id, found));
  files = std::move(found);
  return S_OK;
}

HRESULT QORCatalogTrailTo(QORPLMStore& store, const std::string& id, int64_t maxSteps,
                          QORCatalogTrail& trail) {
  QORCatalogTrail result;
  QORPLMStore::ReadTransaction snapshot(store);
  QOR_RETURN_IF_FAILED(snapshot.Status());
  std::set<std::string> seen{id};
  for (std::string current = id;;) {
    std::vector<QORCatalogLink> first;
    QOR_RETURN_IF_FAILED(ReadLinks(store, current, false, first, 0, 1));
    if (first.empty()) break;
    if (!seen.insert(first[0].other.id).second) {
      result.loop = true;
      break;
    }
    if (static_cast<int64_t>(result.above.size()) >= maxSteps) {
      result.cut = true;
      break;
    }
    current = first[0].other.id;
    result.above.push_back(std::move(first[0].other));
  }
  std::reverse(result.above.begin(), result.above.end());
  trail = std::move(result);
  return S_OK;
}

HRESULT QORCatalogRoots(QORPLMStore& store, const std::string& id,
                        std::vector<QORCatalogObject>& roots) {
  std::vector<QORCatalogObject> found;
  std::set<std::string> seen{id};
  std::vector<std::string> pending{id};
  while (!pending.empty()) {
    std::string current = pending.back();
    pending.pop_back();
    std::vector<QORCatalogLink> parents;
    QOR_RETURN_IF_FAILED(ReadLinks(store, current, false, parents));
    if (parents.empty()) {
      QORCatalogObject root;
      HRESULT hr = ReadOne(store, current, root);
      if (FAILED(hr)) return hr;
      if (hr == S_OK) found.push_back(root);
    }
    // Reversed, so that the first parent is walked first.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it)
      if (seen.insert(it->other.id).second) pending.push_back(it->other.id);
  }
  roots = std::move(found);
  return S_OK;
}

HRESULT QORCatalogTreeBelow(QORPLMStore& store, const std::string& rootId, int64_t maxRows,
                            QORCatalogTree& tree) {
  QORCatalogTree result;
  QORCatalogTreeRow root;
  HRESULT hr = ReadOne(store, rootId, root.object);
  if (hr != S_OK) return hr;
  result.rows.push_back(root);
  QOR_RETURN_IF_FAILED(Descend(store, rootId, maxRows, result));
  tree = std::move(result);
  return S_OK;
}
