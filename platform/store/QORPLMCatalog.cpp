#include "store/QORPLMCatalog.h"

#include <algorithm>
#include <set>

#include "store/QORStoreEngine.h"

namespace {

// The column that keeps the order of insertion: SQLite's rowid, or the
// "seq" that a PostgreSQL store adds for it.
std::string Seq(QORPLMStore& store, const char* table) {
  return std::string(table) + (store.Dialect() == QORStoreDialect::kSqlite ? ".rowid" : ".seq");
}

// The columns of an object, in the order ReadObject takes them; "o" is
// plm_objects.
std::string ObjectColumns(QORPLMStore& store) {
  return "o.physical_id, o.type, o.name, o.title, o.description, o.origin, o.import_source, "
         "o.import_id, o.import_stamp, o.site_id, o.package_path, o.package_element_id, "
         "o.created_at, (SELECT m.external_id FROM mappings m WHERE m.physical_id = "
         "o.physical_id ORDER BY " +
         Seq(store, "m") + " LIMIT 1)";
}
const int kObjectColumnCount = 14;

QORCatalogObject ReadObject(const QORStoreQuery& row, int first) {
  QORCatalogObject o;
  std::string* fields[] = {&o.id,          &o.type,      &o.name,         &o.title,
                           &o.description, &o.origin,    &o.importSource, &o.importId,
                           &o.importStamp, &o.siteId,    &o.packagePath,  &o.packageElementId,
                           &o.createdAt,   &o.externalId};
  for (int i = 0; i < kObjectColumnCount; ++i) *fields[i] = row.Text(first + i);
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

// SQLite's LIKE reads a pattern only up to a NUL byte, so there a text that
// holds one is looked for with instr(), which reads every byte (and lower(),
// which folds ASCII letters as LIKE does). A PostgreSQL store keeps no text
// with a NUL, so such a text matches nothing there (see MatchesNothing).
bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool MatchesNothing(QORPLMStore& store, const QORCatalogFilter& filter) {
  return store.Dialect() == QORStoreDialect::kPostgres && HoldsNul(filter.match);
}

// Whether "text" is well-formed UTF-8 of three characters or more: what an
// index of trigrams finds as LIKE does. A shorter text has no trigram, and
// bytes that are not UTF-8 may be read otherwise by the index than by LIKE.
bool TrigramsFind(const std::string& text) {
  int characters = 0;
  for (size_t i = 0; i < text.size(); ++characters) {
    unsigned char c = text[i];
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || c == 0 || i + length > text.size()) return false;
    uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return characters >= 3;
}

// Whether the listing looks for its text through the trigram index, which
// gives the candidates that the LIKE of WhereClause then tests: an index
// that finds more than LIKE would (it folds the case of every letter, reads
// a text past a NUL) never changes the result, and any text that it could
// miss is looked for by the scan. SQLite's index comes with the schema; on
// PostgreSQL, the indexes exist only where pg_trgm was installed when the
// schema was made.
HRESULT UseTrigrams(QORPLMStore& store, const QORCatalogFilter& filter, bool& use) {
  use = false;
  if (!TrigramsFind(filter.match)) return S_OK;
  if (store.Dialect() == QORStoreDialect::kSqlite) {
    use = true;
    return S_OK;
  }
  QORStoreUse find(store,
                   "SELECT to_regclass('plm_objects_text') IS NOT NULL AND "
                   "to_regclass('mappings_text') IS NOT NULL");
  QOR_RETURN_IF_FAILED(find.Status());
  HRESULT hr = find->Step();
  if (FAILED(hr)) return hr;
  use = hr == S_OK && find->Text(0) == "t";
  return S_OK;
}

// The number of the parameter that holds the text's pattern.
int PatternParameter(const QORCatalogFilter& filter) { return filter.origin.empty() ? 1 : 2; }

// The FROM clause of a listing. With the index, SQLite reads the candidates
// from its two FTS5 tables (an object's texts, the mapping rows' external
// identifiers) and then only those objects; its query of trigrams
// (TrigramQuery) is the parameter after the pattern.
std::string FromClause(QORPLMStore& store, bool trigrams, const QORCatalogFilter& filter) {
  if (!trigrams || store.Dialect() != QORStoreDialect::kSqlite) return " FROM plm_objects o";
  std::string query = "$" + std::to_string(PatternParameter(filter) + 1);
  return " FROM (SELECT rowid AS r FROM plm_objects_text WHERE plm_objects_text MATCH " + query +
         " UNION SELECT c.rowid FROM mappings_text t JOIN mappings m ON m.rowid = t.rowid"
         " JOIN plm_objects c ON c.physical_id = m.physical_id WHERE mappings_text MATCH " +
         query + ") AS found CROSS JOIN plm_objects o ON o.rowid = found.r";
}

// The WHERE clause of a listing, with its parameters numbered from $1 in
// the order they appear: the origin, then the pattern, each only when the
// filter has it (a statement of PostgreSQL must use each of its
// parameters, and a count without a WHERE clause is SQLite's fastest).
// Only fixed SQL is chosen here; the values are bound by BindFilter.
// Separate texts for each case, rather than "$1 = '' OR ...", let the
// planner use the origin index. SQLite's LIKE ignores the case of ASCII
// letters; PostgreSQL's ILIKE does the same. With the index on PostgreSQL,
// the candidates are the objects whose texts together, or whose mapping
// rows, hold the pattern (the indexed expressions of the schema).
std::string WhereClause(QORPLMStore& store, bool trigrams, const QORCatalogFilter& filter) {
  std::string where;
  if (!filter.origin.empty()) where = " WHERE o.origin = $1";
  if (filter.match.empty()) return where;
  std::string pattern = "$" + std::to_string(PatternParameter(filter));
  auto contains = [&](const std::string& column) {
    if (HoldsNul(filter.match)) return "instr(lower(" + column + "), lower(" + pattern + ")) > 0";
    return column + (store.Dialect() == QORStoreDialect::kSqlite ? " LIKE " : " ILIKE ") + pattern +
           " ESCAPE '\\'";
  };
  where += where.empty() ? " WHERE (" : " AND (";
  for (const char* column :
       {"o.title", "o.name", "o.description", "o.type", "o.import_id", "o.physical_id"})
    where += contains(column) + " OR ";
  where += "EXISTS (SELECT 1 FROM mappings m WHERE m.physical_id = o.physical_id AND " +
           contains("m.external_id") + "))";
  if (trigrams && store.Dialect() == QORStoreDialect::kPostgres)
    where +=
        " AND o.physical_id IN (SELECT physical_id FROM plm_objects WHERE (title || ' ' || "
        "name || ' ' || description || ' ' || type || ' ' || coalesce(import_id, '') || ' ' || "
        "physical_id) ILIKE " +
        pattern + " UNION SELECT physical_id FROM mappings WHERE external_id ILIKE " + pattern +
        ")";
  return where;
}

// How many parameters FromClause and WhereClause have.
int FilterParameters(QORPLMStore& store, bool trigrams, const QORCatalogFilter& filter) {
  return (filter.origin.empty() ? 0 : 1) + (filter.match.empty() ? 0 : 1) +
         (trigrams && store.Dialect() == QORStoreDialect::kSqlite ? 1 : 0);
}

// "text" as an FTS5 query of each of its trigrams (three characters in a
// row), each between double quotes with the quotes within doubled: the
// index keeps no positions, so it finds the rows that hold every trigram
// of the text somewhere, which LIKE then tests. "text" is well-formed
// UTF-8 of three characters or more (TrigramsFind).
std::string TrigramQuery(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(text.size());
  std::set<std::string> seen;
  std::string query;
  for (size_t k = 0; k + 3 < starts.size(); ++k) {
    std::string trigram = text.substr(starts[k], starts[k + 3] - starts[k]);
    if (!seen.insert(trigram).second) continue;
    if (!query.empty()) query += ' ';
    query += '"';
    for (char c : trigram) query += c == '"' ? std::string("\"\"") : std::string(1, c);
    query += '"';
  }
  return query;
}

// Binds the parameters of FromClause and WhereClause.
void BindFilter(QORPLMStore& store, bool trigrams, QORStoreQuery& statement,
                const QORCatalogFilter& filter) {
  if (!filter.origin.empty()) statement.Bind(1, filter.origin.data(), filter.origin.size());
  if (filter.match.empty()) return;
  std::string pattern = HoldsNul(filter.match) ? filter.match : ContainsPattern(filter.match);
  statement.Bind(PatternParameter(filter), pattern.data(), pattern.size());
  if (trigrams && store.Dialect() == QORStoreDialect::kSqlite) {
    std::string query = TrigramQuery(filter.match);
    statement.Bind(PatternParameter(filter) + 1, query.data(), query.size());
  }
}

// Binds "limit" as the parameter "index" of a LIMIT clause; 0 or less is no
// limit, which SQLite reads as -1 and PostgreSQL as NULL.
void BindLimit(QORPLMStore& store, QORStoreQuery& statement, int index, int64_t limit) {
  if (limit > 0)
    statement.Bind(index, limit);
  else if (store.Dialect() == QORStoreDialect::kSqlite)
    statement.Bind(index, int64_t(-1));
  else
    statement.BindNull(index);
}

// The ORDER BY of a listing: the sort's column, then newest first. Only
// these fixed texts are ever put into the statement. Texts sort by their
// bytes on both engines (SQLite's BINARY, PostgreSQL's "C" collation).
std::string OrderBy(QORPLMStore& store, const QORCatalogFilter& filter) {
  const char* direction = filter.descending ? " DESC" : " ASC";
  const std::string seq = Seq(store, "o");
  const char* bytes = store.Dialect() == QORStoreDialect::kSqlite ? "" : " COLLATE \"C\"";
  std::string column;
  switch (filter.sort) {
    case QORCatalogSort::kImported:
      return std::string(" ORDER BY o.created_at") + bytes + direction + ", " + seq + direction;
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
          "WHERE m.physical_id = o.physical_id ORDER BY " +
          Seq(store, "m") + " LIMIT 1), '')";
      break;
  }
  return " ORDER BY " + column + bytes + direction + ", o.created_at" + bytes + " DESC, " + seq +
         " DESC";
}

HRESULT Count(QORPLMStore& store, bool trigrams, const QORCatalogFilter& filter, int64_t& total) {
  QORStoreUse count(store, "SELECT count(*)" + FromClause(store, trigrams, filter) +
                               WhereClause(store, trigrams, filter));
  QOR_RETURN_IF_FAILED(count.Status());
  BindFilter(store, trigrams, *count, filter);
  HRESULT hr = count->Step();
  if (FAILED(hr)) return hr;
  total = count->Int(0);
  return S_OK;
}

HRESULT ReadFiles(QORPLMStore& store, const std::string& id, std::vector<QORCatalogFile>& files) {
  QORStoreUse list(
      store,
      "SELECT role, position, filename, format, md5, size, stored_name FROM plm_object_files "
      "WHERE physical_id = $1 ORDER BY CASE role WHEN 'AuthoringFile' THEN 0 "
      "WHEN 'VisualizationFile' THEN 1 WHEN 'DerivedOutput' THEN 2 ELSE 3 END, role, position");
  QOR_RETURN_IF_FAILED(list.Status());
  list.Bind(1, id);
  HRESULT hr;
  while ((hr = list->Step()) == S_OK) {
    QORCatalogFile file;
    file.role = list->Text(0);
    file.position = list->Int(1);
    file.filename = list->Text(2);
    file.format = list->Text(3);
    file.md5 = list->Text(4);
    file.size = list->Int(5);
    file.storedName = list->Text(6);
    files.push_back(file);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadMappings(QORPLMStore& store, const std::string& id,
                     std::vector<QORCatalogMapping>& mappings) {
  QORStoreUse list(store,
                   "SELECT m.component_type, m.external_id, m.complete, m.environment, "
                   "m.site_id, m.package_path, m.created_at FROM mappings m "
                   "WHERE m.physical_id = $1 ORDER BY " +
                       Seq(store, "m"));
  QOR_RETURN_IF_FAILED(list.Status());
  list.Bind(1, id);
  HRESULT hr;
  while ((hr = list->Step()) == S_OK) {
    QORCatalogMapping mapping;
    mapping.componentType = list->Text(0);
    mapping.externalId = list->Text(1);
    mapping.complete = list->Int(2) != 0;
    mapping.environment = list->Text(3);
    mapping.siteId = list->Text(4);
    mapping.packagePath = list->Text(5);
    mapping.createdAt = list->Text(6);
    mappings.push_back(mapping);
  }
  return FAILED(hr) ? hr : S_OK;
}

const char kChildLinks[] =
    " FROM plm_links l JOIN plm_objects o ON o.physical_id = l.child_id WHERE l.parent_id = $1";

// The links of "id" as parent ("children") or as child ("parents"): at most
// "limit" (0 or less: all) from "offset" on.
HRESULT ReadLinks(QORPLMStore& store, const std::string& id, bool children,
                  std::vector<QORCatalogLink>& links, int64_t offset = 0, int64_t limit = 0) {
  std::string sql =
      "SELECT l.kind, l.position, " + ObjectColumns(store) +
      (children ? std::string(kChildLinks) + " ORDER BY l.position"
                : " FROM plm_links l JOIN plm_objects o ON o.physical_id = l.parent_id"
                  " WHERE l.child_id = $1 ORDER BY o.created_at, " +
                      Seq(store, "o") + ", l.position") +
      " LIMIT $2 OFFSET $3";
  QORStoreUse list(store, sql);
  QOR_RETURN_IF_FAILED(list.Status());
  list.Bind(1, id);
  BindLimit(store, *list, 2, limit);
  list->Bind(3, offset);
  HRESULT hr;
  while ((hr = list->Step()) == S_OK) {
    QORCatalogLink link;
    link.kind = list->Text(0);
    link.position = list->Int(1);
    link.other = ReadObject(*list, 2);
    links.push_back(link);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CountChildren(QORPLMStore& store, const std::string& id, int64_t& count) {
  QORStoreUse query(store, std::string("SELECT count(*)") + kChildLinks);
  QOR_RETURN_IF_FAILED(query.Status());
  query.Bind(1, id);
  HRESULT hr = query->Step();
  if (hr == S_OK) count = query->Int(0);
  return FAILED(hr) ? hr : S_OK;
}

// The object that the instance "id" places: its first reference. Leaves
// "target" as it is when it has none.
HRESULT ReadTarget(QORPLMStore& store, const std::string& id, QORCatalogObject& target) {
  QORStoreUse find(store, "SELECT " + ObjectColumns(store) + kChildLinks +
                              " AND l.kind = 'reference' ORDER BY l.position LIMIT 1");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, id);
  HRESULT hr = find->Step();
  if (hr == S_OK) target = ReadObject(*find, 0);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadOne(QORPLMStore& store, const std::string& id, QORCatalogObject& object) {
  QORStoreUse find(
      store, "SELECT " + ObjectColumns(store) + " FROM plm_objects o WHERE o.physical_id = $1");
  QOR_RETURN_IF_FAILED(find.Status());
  find.Bind(1, id);
  HRESULT hr = find->Step();
  if (hr == S_OK) object = ReadObject(*find, 0);
  return hr;
}

// The rows of the tree below $1 in one statement, depth first with the
// children of each object in order of position, stopped after $3 rows:
// each row carries the way from the root as a key that sorts in that order
// ("path") and the objects on that way ("above"), so that an object met
// again on its own way is marked and not followed. No object's children are
// read beyond $2, the rows shown, as a link to a missing object is not
// shown.
//
// SQLite takes the rows from its queue smallest key first, so that the
// LIMIT stops the walk itself. The key is each level's position as 16 hex
// digits with the sign bit flipped (negative positions first); "above"
// holds each object's hex() between slashes, which no identifier can fake.
// The links are found by rowid from the list of a parent's first children,
// so that the list is read once per parent, not once per link.
const char kSqliteTree[] = R"sql(
WITH RECURSIVE tree(id, kind, depth, loop, path, above) AS (
  SELECT physical_id, '', 0, 0, '', '/' || hex(physical_id) || '/'
  FROM plm_objects WHERE physical_id = $1
  UNION ALL
  SELECT l.child_id, l.kind, t.depth + 1, instr(t.above, '/' || hex(l.child_id) || '/') > 0,
         t.path || printf('%016x', CASE WHEN l.position < 0
                                        THEN l.position + 9223372036854775807 + 1
                                        ELSE l.position - 9223372036854775807 - 1 END),
         t.above || hex(l.child_id) || '/'
  FROM tree t JOIN plm_links l
  WHERE t.loop = 0 AND l.rowid IN (
    SELECT x.rowid FROM plm_links x JOIN plm_objects c ON c.physical_id = x.child_id
    WHERE x.parent_id = t.id ORDER BY x.position LIMIT $2)
  ORDER BY 5 LIMIT $3)
SELECT t.depth, t.kind, t.loop, )sql";
const char kSqliteTreeEnd[] =
    " FROM tree t JOIN plm_objects o ON o.physical_id = t.id ORDER BY t.path";

// PostgreSQL walks a level at a time. Of each level only its first $3 rows
// in the tree's order ("rank") can be among the first $3 rows of the tree,
// and none deeper than $3: only those are followed, which bounds the walk
// as SQLite's LIMIT does, also where one object is aggregated in many
// places. The key is the array of positions, which sorts as the tree does.
const char kPostgresTree[] = R"sql(
WITH RECURSIVE tree(id, kind, depth, loop, path, above, rank) AS (
  SELECT physical_id, ''::text, 0, false, ARRAY[]::bigint[], ARRAY[physical_id], 1::bigint
  FROM plm_objects WHERE physical_id = $1
  UNION ALL
  SELECT c.child_id, c.kind, t.depth + 1, c.child_id = ANY(t.above), t.path || c.position,
         t.above || c.child_id, row_number() OVER (ORDER BY t.path || c.position)
  FROM tree t CROSS JOIN LATERAL (
    SELECT l.child_id, l.kind, l.position
    FROM plm_links l JOIN plm_objects x ON x.physical_id = l.child_id
    WHERE l.parent_id = t.id ORDER BY l.position LIMIT $2) c
  WHERE NOT t.loop AND t.rank <= $3 AND t.depth < $3)
SELECT t.depth, t.kind, CASE WHEN t.loop THEN 1 ELSE 0 END, )sql";
const char kPostgresTreeEnd[] =
    " FROM tree t JOIN plm_objects o ON o.physical_id = t.id WHERE t.rank <= $3"
    " ORDER BY t.path LIMIT $3";

// The root's row and the rows below it, at most "maxRows" (at least the
// root's). S_FALSE when there is no such root.
HRESULT ReadTree(QORPLMStore& store, const std::string& rootId, int64_t maxRows,
                 QORCatalogTree& tree) {
  const bool sqlite = store.Dialect() == QORStoreDialect::kSqlite;
  const int64_t shown = std::max<int64_t>(maxRows, 1);
  QORStoreUse walk(store, (sqlite ? kSqliteTree : kPostgresTree) + ObjectColumns(store) +
                              (sqlite ? kSqliteTreeEnd : kPostgresTreeEnd));
  QOR_RETURN_IF_FAILED(walk.Status());
  walk.Bind(1, rootId);
  walk->Bind(2, shown);
  // One row more than shown tells whether the tree goes on.
  walk->Bind(3, shown + 1);
  HRESULT hr;
  while ((hr = walk->Step()) == S_OK) {
    if (static_cast<int64_t>(tree.rows.size()) == shown) {
      tree.cut = true;
      break;
    }
    QORCatalogTreeRow row;
    row.depth = static_cast<int>(walk->Int(0));
    row.kind = walk->Text(1);
    row.loop = walk->Int(2) != 0;
    row.object = ReadObject(*walk, 3);
    tree.rows.push_back(std::move(row));
  }
  if (FAILED(hr)) return hr;
  return tree.rows.empty() ? S_FALSE : S_OK;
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
  if (MatchesNothing(store, filter)) {
    page = std::move(result);
    return S_OK;
  }
  // One snapshot, so that the count and the rows agree.
  QORPLMStore::ReadTransaction snapshot(store);
  QOR_RETURN_IF_FAILED(snapshot.Status());
  bool trigrams = false;
  QOR_RETURN_IF_FAILED(UseTrigrams(store, filter, trigrams));
  QOR_RETURN_IF_FAILED(Count(store, trigrams, filter, result.total));
  int bound = FilterParameters(store, trigrams, filter);
  QORStoreUse list(store, "SELECT " + ObjectColumns(store) + FromClause(store, trigrams, filter) +
                              WhereClause(store, trigrams, filter) + OrderBy(store, filter) +
                              " LIMIT $" + std::to_string(bound + 1) + " OFFSET $" +
                              std::to_string(bound + 2));
  QOR_RETURN_IF_FAILED(list.Status());
  BindFilter(store, trigrams, *list, filter);
  BindLimit(store, *list, bound + 1, filter.limit);
  list->Bind(bound + 2, filter.offset);
  HRESULT hr;
  while ((hr = list->Step()) == S_OK) result.objects.push_back(ReadObject(*list, 0));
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
  if (hr == S_OK) hr = CountChildren(store, id, result.childCount);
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
  HRESULT hr = ReadTree(store, rootId, maxRows, result);
  if (hr != S_OK) return hr;
  tree = std::move(result);
  return S_OK;
}
