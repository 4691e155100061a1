#include "store/QORPLMCatalog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QORTestStores.h"
#include "QORTestSupport.h"
#include "store/QORPLMSchema.h"

namespace {

// A fresh store and a few ways to fill it as the imports do.
class QORPLMCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_HR(S_OK, QORPLMStore::Open(QORTestStoreName(_dir), _store, &error)) << error;
  }

  // An object created at "createdAt" (the ties of one import share it).
  void Object(const std::string& id, const std::string& origin, const std::string& title,
              const std::string& createdAt, const std::string& type = "Component",
              const std::string& importId = "") {
    QORPLMStore::Statement insert(
        *_store,
        "INSERT INTO plm_objects (physical_id, type, name, title, origin, import_source, "
        "import_id, created_at) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7)");
    insert.Bind(1, id).Bind(2, type).Bind(3, title).Bind(4, origin);
    if (origin == "web") insert.Bind(5, "Orvane").Bind(6, importId);
    ASSERT_HR(S_OK, insert.Bind(7, createdAt).Run());
  }
  void Link(const std::string& parent, const std::string& child, const char* kind,
            int64_t position) {
    QORPLMStore::Statement insert(
        *_store, "INSERT INTO plm_links (parent_id, child_id, kind, position) VALUES (?, ?, ?, ?)");
    ASSERT_HR(S_OK, insert.Bind(1, parent).Bind(2, child).Bind(3, kind).Bind(4, position).Run());
  }
  void Mapping(const std::string& externalId, const std::string& id, bool complete) {
    QORPLMStore::Statement insert(*_store,
                                  "INSERT INTO mappings (component_type, external_id, "
                                  "physical_id, complete, site_id, package_path) VALUES "
                                  "('KVDXXML', ?, ?, ?, 'SiteQ', '/pkg/joint.kvdx.xml')");
    ASSERT_HR(S_OK,
              insert.Bind(1, externalId).Bind(2, id).Bind(3, int64_t(complete ? 1 : 0)).Run());
  }
  void File(const std::string& id, const char* role, int64_t position, const std::string& name,
            int64_t size) {
    QORPLMStore::Statement insert(*_store,
                                  "INSERT INTO plm_object_files (physical_id, role, position, "
                                  "filename, size, md5, format, stored_name) VALUES (?, ?, ?, ?, "
                                  "?, 'd41d8cd98f00b204e9800998ecf8427e', 'fmt', 'stored-' || ?4)");
    ASSERT_HR(S_OK,
              insert.Bind(1, id).Bind(2, role).Bind(3, position).Bind(4, name).Bind(5, size).Run());
  }

  std::vector<std::string> Ids(const QORCatalogFilter& filter, int64_t* total = nullptr) {
    QORCatalogPage page;
    HRESULT hr = QORCatalogList(*_store, filter, page);
    EXPECT_HR(S_OK, hr);
    std::vector<std::string> ids;
    for (const QORCatalogObject& o : page.objects) ids.push_back(o.id);
    if (total) *total = page.total;
    return ids;
  }

  QORTempDir _dir;
  std::unique_ptr<QORPLMStore> _store;
};

QORCatalogFilter Filter(const char* origin, const std::string& match, int64_t offset = 0,
                        int64_t limit = 50) {
  QORCatalogFilter filter;
  filter.origin = origin;
  filter.match = match;
  filter.offset = offset;
  filter.limit = limit;
  return filter;
}

TEST_F(QORPLMCatalog, ListsNewestFirstFilteredAndPaged) {
  Object("W1", "web", "Hex bolt M6x20", "2026-12-01T08:00:00.000Z", "Component", "ORV-B-0620");
  Object("W2", "web", "Cap screw 100% steel", "2026-12-02T08:00:00.000Z", "Component", "ORV-S_1");
  // One package import: its objects share one creation time.
  Object("P1", "package", "Clamp assembly", "2026-12-03T08:00:00.000Z", "Product");
  Object("P2", "package", "Clamp jaw", "2026-12-03T08:00:00.000Z");
  Object("P3", "package", "Clamp screw", "2026-12-03T08:00:00.000Z");
  Mapping("ORV-ASM-CLAMP-7", "P1", true);

  struct Case {
    const char* label;
    QORCatalogFilter filter;
    std::vector<std::string> ids;
    int64_t total;
  };
  const Case kCases[] = {
      {"all, ties in reverse order of insertion",
       Filter("", ""),
       {"P3", "P2", "P1", "W2", "W1"},
       5},
      {"second page", Filter("", "", 2, 2), {"P1", "W2"}, 5},
      {"past the end", Filter("", "", 9, 2), {}, 5},
      {"no limit", Filter("", "", 1, 0), {"P2", "P1", "W2", "W1"}, 5},
      {"web only", Filter("web", ""), {"W2", "W1"}, 2},
      {"package only, paged", Filter("package", "", 0, 1), {"P3"}, 3},
      {"title, any case", Filter("", "CLAMP S"), {"P3"}, 1},
      {"import identifier", Filter("", "b-06"), {"W1"}, 1},
      {"external identifier of a mapping row", Filter("", "asm-clamp"), {"P1"}, 1},
      {"physical identifier", Filter("", "w2"), {"W2"}, 1},
      {"type", Filter("", "product"), {"P1"}, 1},
      {"percent sign is a character", Filter("", "0% s"), {"W2"}, 1},
      {"percent sign alone", Filter("", "%"), {"W2"}, 1},
      {"underscore is a character", Filter("", "S_1"), {"W2"}, 1},
      {"underscore matches no other character", Filter("", "x_y"), {}, 0},
      {"origin and text together", Filter("web", "clamp"), {}, 0},
      {"a NUL is a character", Filter("", std::string("\0", 1)), {}, 0},
      {"a NUL within a text", Filter("", std::string("Clamp\0", 6)), {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    int64_t total = -1;
    EXPECT_EQ(c.ids, Ids(c.filter, &total));
    EXPECT_EQ(c.total, total);
  }
}

TEST_F(QORPLMCatalog, SortsByEachColumnBothWays) {
  // W3 has no title (its name is its label); the package objects carry
  // their identifiers in mapping rows; P1 and P2 tie on most columns.
  Object("W1", "web", "hex bolt M6x20", "2026-12-01T08:00:00.000Z", "Component", "ORV-B-0620");
  Object("W2", "web", "Cap screw", "2026-12-02T08:00:00.000Z", "component", "ORV-A-0001");
  Object("P1", "package", "Washer", "2026-12-03T08:00:00.000Z", "Product");
  Object("P2", "package", "Anchor", "2026-12-03T08:00:00.000Z", "Product");
  Object("W3", "web", "", "2026-12-04T08:00:00.000Z", "Instance", "ORV-C-0003");
  ASSERT_HR(S_OK,
            _store->Exec("UPDATE plm_objects SET name = 'Zinc plate' WHERE physical_id = 'W3'"));
  Mapping("ORV-Z-9", "P1", true);

  struct Case {
    const char* label;
    QORCatalogSort sort;
    bool descending;
    std::vector<std::string> ids;
  };
  const Case kCases[] = {
      {"newest first", QORCatalogSort::kImported, true, {"W3", "P2", "P1", "W2", "W1"}},
      {"oldest first, ties in order of insertion",
       QORCatalogSort::kImported,
       false,
       {"W1", "W2", "P1", "P2", "W3"}},
      {"title in any case, a name standing in for a missing title",
       QORCatalogSort::kTitle,
       false,
       {"P2", "W2", "W1", "P1", "W3"}},
      {"title descending", QORCatalogSort::kTitle, true, {"W3", "P1", "W1", "W2", "P2"}},
      {"type in any case, ties newest first",
       QORCatalogSort::kType,
       false,
       {"W2", "W1", "W3", "P2", "P1"}},
      {"origin, ties newest first", QORCatalogSort::kOrigin, false, {"P2", "P1", "W3", "W2", "W1"}},
      {"origin descending", QORCatalogSort::kOrigin, true, {"W3", "W2", "W1", "P2", "P1"}},
      {"import key: none first, then import and external identifiers",
       QORCatalogSort::kImportKey,
       false,
       {"P2", "W2", "W1", "W3", "P1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORCatalogFilter filter = Filter("", "");
    filter.sort = c.sort;
    filter.descending = c.descending;
    EXPECT_EQ(c.ids, Ids(filter));
    filter.limit = 2;
    filter.offset = 2;
    EXPECT_EQ(std::vector<std::string>(c.ids.begin() + 2, c.ids.begin() + 4), Ids(filter))
        << "a later page goes on in the same order";
  }
}

TEST_F(QORPLMCatalog, ListingRefusesWhatItCannotSelect) {
  Object("W1", "web", "Hex bolt", "2026-12-01T08:00:00.000Z");
  struct Case {
    const char* label;
    QORCatalogFilter filter;
  };
  const Case kCases[] = {
      {"unknown origin", Filter("ftp", "")},
      {"origin in another case", Filter("Web", "")},
      {"negative offset", Filter("", "", -1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORCatalogPage page;
    page.total = 42;
    EXPECT_HR(E_INVALIDARG, QORCatalogList(*_store, c.filter, page));
    EXPECT_EQ(42, page.total) << "the page is left as it was";
  }
}

// What the listing's statements did, read when each one finishes.
struct StatementCounters {
  int sorts = 0;
  int fullScanSteps = 0;
};

int Profile(unsigned, void* context, void* statement, void*) {
  auto& counters = *static_cast<std::map<std::string, StatementCounters>*>(context);
  sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(statement);
  std::string sql = sqlite3_sql(stmt);
  std::string key = sql.compare(0, 12, "SELECT count") == 0                       ? "count"
                    : sql.find("ORDER BY o.created_at DESC") != std::string::npos ? "page"
                                                                                  : "";
  if (!key.empty()) {
    counters[key].sorts += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 0);
    counters[key].fullScanSteps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
  }
  return 0;
}

// The first page of a large store must come from an index, not from sorting
// or scanning every object.
TEST_F(QORPLMCatalog, FirstPageReadsAnIndexNotTheWholeTable) {
  QOR_SQLITE_ONLY();
  ASSERT_HR(S_OK, _store->Exec("BEGIN"));
  for (int i = 0; i < 3000; ++i) {
    char id[33], at[32];
    snprintf(id, sizeof id, "%032X", i);
    snprintf(at, sizeof at, "2026-12-01T08:%02d:%02d.000Z", i / 60 % 60, i % 60);
    Object(id, i % 3 ? "package" : "web", "Object " + std::to_string(i), at);
  }
  ASSERT_HR(S_OK, _store->Exec("COMMIT"));

  std::map<std::string, StatementCounters> counters;
  sqlite3_trace_v2(_store->SqliteHandle(), SQLITE_TRACE_PROFILE, Profile, &counters);
  for (const char* origin : {"", "web", "package"}) {
    SCOPED_TRACE(std::string("origin '") + origin + "'");
    counters.clear();
    std::vector<std::string> ids = Ids(Filter(origin, ""));
    ASSERT_EQ(50u, ids.size());
    EXPECT_EQ(0, counters["page"].sorts);
    EXPECT_LE(counters["page"].fullScanSteps, 50);
    EXPECT_EQ(0, counters["count"].sorts);
    if (*origin) {
      EXPECT_EQ(0, counters["count"].fullScanSteps);
    }
  }
  sqlite3_trace_v2(_store->SqliteHandle(), 0, nullptr, nullptr);
}

TEST_F(QORPLMCatalog, ReadsAnObjectWithFilesMappingsAndLinks) {
  Object("ROOT", "package", "Clamp assembly", "2026-12-03T08:00:00.000Z", "Product");
  Object("INST", "package", "Jaw.1", "2026-12-03T08:00:00.000Z", "Instance");
  Object("JAW", "package", "Clamp jaw", "2026-12-03T08:00:00.000Z");
  Object("REP", "package", "Clamp jaw sheet", "2026-12-03T08:00:00.000Z", "Representation");
  Link("ROOT", "INST", "instance", 1);
  Link("INST", "JAW", "reference", 1);
  Link("JAW", "REP", "reference", 1);
  Mapping("ORV-PRT-JAW-2", "JAW", false);
  Mapping("ORV-PRT-JAW-1", "JAW", true);
  File("JAW", "PackageFile", 1, "files/jaw.txt", 17);
  File("JAW", "AuthoringFile", 1, "files/jaw.brep", 4096);

  QORCatalogEntry entry;
  ASSERT_HR(S_OK, QORCatalogRead(*_store, "JAW", entry));
  EXPECT_EQ("Clamp jaw", entry.object.Label());
  EXPECT_EQ("ORV-PRT-JAW-2", entry.object.ImportKey()) << "the first mapping row written";
  ASSERT_EQ(2u, entry.files.size());
  EXPECT_EQ("files/jaw.brep", entry.files[0].filename) << "authoring files first";
  EXPECT_EQ(4096, entry.files[0].size);
  EXPECT_EQ("stored-files/jaw.brep", entry.files[0].storedName);
  ASSERT_EQ(2u, entry.mappings.size());
  EXPECT_EQ("ORV-PRT-JAW-2", entry.mappings[0].externalId);
  EXPECT_FALSE(entry.mappings[0].complete);
  EXPECT_TRUE(entry.mappings[1].complete);
  EXPECT_EQ("SiteQ", entry.mappings[1].siteId);
  ASSERT_EQ(1u, entry.parents.size());
  EXPECT_EQ("INST", entry.parents[0].other.id);
  EXPECT_EQ("reference", entry.parents[0].kind);
  ASSERT_EQ(1u, entry.children.size());
  EXPECT_EQ("REP", entry.children[0].other.id);
  EXPECT_EQ("", entry.children[0].target.id) << "a reference places nothing";

  QORCatalogEntry root;
  ASSERT_HR(S_OK, QORCatalogRead(*_store, "ROOT", root));
  ASSERT_EQ(1u, root.children.size());
  EXPECT_EQ("INST", root.children[0].other.id);
  EXPECT_EQ("JAW", root.children[0].target.id) << "the part that the instance places";
  EXPECT_EQ("Clamp jaw", root.children[0].target.Label());

  std::vector<QORCatalogFile> files;
  ASSERT_HR(S_OK, QORCatalogFiles(*_store, "JAW", files));
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ("files/jaw.brep", files[0].filename);

  QORCatalogEntry untouched;
  untouched.object.id = "kept";
  EXPECT_HR(S_FALSE, QORCatalogRead(*_store, "NOPE", untouched));
  EXPECT_EQ("kept", untouched.object.id);
}

// The rows of a tree as "depth kind id" texts, "!" marking a loop.
std::vector<std::string> Rows(const QORCatalogTree& tree) {
  std::vector<std::string> rows;
  for (const QORCatalogTreeRow& row : tree.rows)
    rows.push_back(std::to_string(row.depth) + " " + row.kind + (row.kind.empty() ? "" : " ") +
                   row.object.id + (row.loop ? "!" : ""));
  return rows;
}

TEST_F(QORPLMCatalog, StructureAboveAndBelowAnObject) {
  // A product with two instances of one component, which has a
  // representation; a web object outside any structure; two objects that a
  // hand-written store links into each other.
  const char* at = "2026-12-03T08:00:00.000Z";
  for (const char* id : {"ROOT", "I1", "I2", "PART", "REP", "LONE", "A", "B"})
    Object(id, "package", std::string("Object ") + id, at);
  Link("ROOT", "I1", "instance", 1);
  Link("ROOT", "I2", "instance", 2);
  Link("I1", "PART", "reference", 1);
  Link("I2", "PART", "reference", 1);
  Link("PART", "REP", "reference", 1);
  Link("A", "B", "instance", 1);
  Link("B", "A", "reference", 1);

  const std::vector<std::string> kWhole = {
      "0 ROOT",        "1 instance I1",    "2 reference PART", "3 reference REP",
      "1 instance I2", "2 reference PART", "3 reference REP",
  };
  struct TreeCase {
    const char* label;
    const char* root;
    int64_t maxRows;
    std::vector<std::string> rows;
    bool cut;
  };
  const TreeCase kTrees[] = {
      {"an object aggregated twice appears twice", "ROOT", 100, kWhole, false},
      {"cut at the limit", "ROOT", 3, {"0 ROOT", "1 instance I1", "2 reference PART"}, true},
      {"exactly at the limit", "ROOT", 7, kWhole, false},
      {"a leaf", "REP", 100, {"0 REP"}, false},
      {"a loop is shown once and not followed",
       "A",
       100,
       {"0 A", "1 instance B", "2 reference A!"},
       false},
  };
  for (const auto& c : kTrees) {
    SCOPED_TRACE(c.label);
    QORCatalogTree tree;
    ASSERT_HR(S_OK, QORCatalogTreeBelow(*_store, c.root, c.maxRows, tree));
    EXPECT_EQ(c.rows, Rows(tree));
    EXPECT_EQ(c.cut, tree.cut);
  }
  QORCatalogTree none;
  EXPECT_HR(S_FALSE, QORCatalogTreeBelow(*_store, "NOPE", 100, none));

  // The first parent of PART is I1: the way up goes through it.
  Object("DEEP0", "package", "Object DEEP0", at);
  for (int i = 1; i <= 5; ++i) {
    std::string id = "DEEP" + std::to_string(i);
    Object(id, "package", "Object " + id, at);
    Link("DEEP" + std::to_string(i - 1), id, "instance", 1);
  }
  struct TrailCase {
    const char* label;
    const char* id;
    int64_t maxSteps;
    std::vector<std::string> above;
    bool cut, loop;
  };
  const TrailCase kTrails[] = {
      {"along the first parent", "REP", 10, {"ROOT", "I1", "PART"}, false, false},
      {"a root has none", "ROOT", 10, {}, false, false},
      {"outside any structure", "LONE", 10, {}, false, false},
      {"cut at the limit", "DEEP5", 3, {"DEEP2", "DEEP3", "DEEP4"}, true, false},
      {"exactly at the limit",
       "DEEP5",
       5,
       {"DEEP0", "DEEP1", "DEEP2", "DEEP3", "DEEP4"},
       false,
       false},
      {"a loop ends the way up", "A", 10, {"B"}, false, true},
  };
  for (const auto& c : kTrails) {
    SCOPED_TRACE(c.label);
    QORCatalogTrail trail;
    ASSERT_HR(S_OK, QORCatalogTrailTo(*_store, c.id, c.maxSteps, trail));
    std::vector<std::string> ids;
    for (const QORCatalogObject& o : trail.above) ids.push_back(o.id);
    EXPECT_EQ(c.above, ids);
    EXPECT_EQ(c.cut, trail.cut);
    EXPECT_EQ(c.loop, trail.loop);
  }

  struct RootCase {
    const char* label;
    const char* id;
    std::vector<std::string> roots;
  };
  const RootCase kRoots[] = {
      {"below two instances, one root", "REP", {"ROOT"}},
      {"a root is its own root", "ROOT", {"ROOT"}},
      {"outside any structure", "LONE", {"LONE"}},
      {"a loop without a root", "A", {}},
  };
  for (const auto& c : kRoots) {
    SCOPED_TRACE(c.label);
    std::vector<QORCatalogObject> roots;
    ASSERT_HR(S_OK, QORCatalogRoots(*_store, c.id, roots));
    std::vector<std::string> ids;
    for (const QORCatalogObject& o : roots) ids.push_back(o.id);
    EXPECT_EQ(c.roots, ids);
  }
}

// The tree below "root" as a walk of each object's children (all of them,
// in order of position, as QORCatalogRead gives them) would show it: the
// rows of QORCatalogTreeBelow, walked one object at a time.
QORCatalogTree WalkedTree(QORPLMStore& store, const std::string& root, int64_t maxRows) {
  QORCatalogTree tree;
  QORCatalogEntry top;
  EXPECT_HR(S_OK, QORCatalogRead(store, root, top));
  tree.rows.push_back({0, "", top.object, false});
  std::vector<std::string> way = {root};
  std::function<bool(const std::string&)> below = [&](const std::string& id) {
    QORCatalogEntry entry;
    EXPECT_HR(S_OK, QORCatalogRead(store, id, entry));
    for (const QORCatalogLink& child : entry.children) {
      if (static_cast<int64_t>(tree.rows.size()) >= std::max<int64_t>(maxRows, 1)) {
        tree.cut = true;
        return false;
      }
      bool loop = std::find(way.begin(), way.end(), child.other.id) != way.end();
      tree.rows.push_back({static_cast<int>(way.size()), child.kind, child.other, loop});
      if (loop) continue;
      way.push_back(child.other.id);
      if (!below(child.other.id)) return false;
      way.pop_back();
    }
    return true;
  };
  below(root);
  return tree;
}

// Objects linked at random, with shared children, loops and negative
// positions: the statement gives the rows of the walk, in its order, cut
// at the same place, for roots and limits of every kind.
TEST_F(QORPLMCatalog, TreeIsTheWalkOfEachObjectsChildren) {
  const int kObjects = 24;
  for (int i = 0; i < kObjects; ++i)
    Object("N" + std::to_string(i), "package", "Node " + std::to_string(i),
           "2026-12-03T08:00:00.000Z");
  std::mt19937 random(27);
  for (int parent = 0; parent < kObjects; ++parent) {
    int children = static_cast<int>(random() % 5);
    std::vector<int64_t> positions = {-7, -2, 0, 3, 4, 9, 1000000000000};
    std::shuffle(positions.begin(), positions.end(), random);
    for (int c = 0; c < children; ++c) {
      // Mostly downwards, sometimes back up: loops and objects in several places.
      int child = random() % 4 == 0 ? static_cast<int>(random() % kObjects)
                                    : parent + 1 + static_cast<int>(random() % 4);
      if (child >= kObjects) continue;
      Link("N" + std::to_string(parent), "N" + std::to_string(child),
           random() % 2 ? "instance" : "reference", positions[c]);
    }
  }
  for (int root = 0; root < kObjects; root += 3) {
    std::string id = "N" + std::to_string(root);
    const int64_t kMost = 400;
    QORCatalogTree whole = WalkedTree(*_store, id, kMost);
    for (int64_t maxRows :
         {int64_t(0), int64_t(1), int64_t(2), int64_t(5), int64_t(17), int64_t(60), kMost}) {
      SCOPED_TRACE(id + " at most " + std::to_string(maxRows) + " rows");
      size_t shown =
          std::min(whole.rows.size(), static_cast<size_t>(std::max<int64_t>(maxRows, 1)));
      QORCatalogTree walked;
      walked.rows.assign(whole.rows.begin(), whole.rows.begin() + shown);
      QORCatalogTree tree;
      ASSERT_HR(S_OK, QORCatalogTreeBelow(*_store, id, maxRows, tree));
      EXPECT_EQ(Rows(walked), Rows(tree));
      EXPECT_EQ(shown < whole.rows.size() || whole.cut, tree.cut);
      for (size_t i = 0; i < tree.rows.size() && i < walked.rows.size(); ++i)
        EXPECT_EQ(walked.rows[i].object.title, tree.rows[i].object.title);
    }
  }
}

// Forty levels, each object placed twice in the one above: 2^40 ways down.
// The walk stops at the rows shown instead of following them all.
TEST_F(QORPLMCatalog, TreeOfAnObjectInManyPlacesStopsAtItsLimit) {
  const char* at = "2026-12-03T08:00:00.000Z";
  ASSERT_HR(S_OK, _store->Exec("BEGIN"));
  Object("L0", "package", "Level 0", at);
  for (int i = 1; i <= 40; ++i) {
    std::string id = "L" + std::to_string(i), above = "L" + std::to_string(i - 1);
    Object(id, "package", "Level " + std::to_string(i), at);
    Link(above, id, "instance", 1);
    Link(above, id, "reference", 2);
  }
  ASSERT_HR(S_OK, _store->Exec("COMMIT"));
  QORCatalogTree tree;
  ASSERT_HR(S_OK, QORCatalogTreeBelow(*_store, "L0", 2000, tree));
  ASSERT_EQ(2000u, tree.rows.size());
  EXPECT_TRUE(tree.cut);
  EXPECT_EQ("40 instance L40", Rows(tree)[40]);
  EXPECT_EQ("40 reference L40", Rows(tree)[41]);
  EXPECT_EQ("39 reference L39", Rows(tree)[42]);
}

// A store of texts of every kind: letters beyond ASCII in both cases, the
// pattern's own characters, quotes, a backslash, a mapping row's external
// identifier; on SQLite (which alone keeps them) a text whose bytes are not
// UTF-8 and one that holds a NUL.
class QORPLMCatalogSearch : public QORPLMCatalog {
 protected:
  void SetUp() override {
    QORPLMCatalog::SetUp();
    const std::pair<const char*, std::string> kTitles[] = {
        {"T1", "Hex bolt M6x20"},
        {"T2", "Cap screw 100% steel"},
        {"T3", "Größe Ärmel"},
        {"T4", "GRÖSSE ÄRMEL"},
        {"T5", "O'Brien \"bolt\" C:\\parts\\x"},
        {"T6", "Clamp"},
        {"T7", "hEx NUT 'mixed'"},
        {"X8", "Bad \xC3( byte hex!!"},
        {"X9", std::string("Nul\0 hidden tail", 16)},
    };
    int second = 0;
    for (const auto& [id, title] : kTitles) {
      if (id[0] == 'X' && QORTestOnPostgres()) continue;
      ++second;
      std::string at = "2026-12-01T08:00:0" + std::to_string(second) + ".000Z";
      const char* importId = id[1] == '1' ? "ORV-B-0620" : id[1] == '2' ? "ORV-S_1" : "ORV-Q-7";
      Object(id, id[1] == '1' || id[1] == '2' || id[1] == '5' ? "web" : "package", title, at,
             "Component", importId);
    }
    Mapping("ORV-ASM-ÜBER-9", "T6", true);
  }

  // The objects that today's scan finds for "text", newest first: each
  // column's LIKE, as the listing had it before any index.
  std::vector<std::string> Scanned(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += "%";
    std::string like = " LIKE ?1 ESCAPE '\\'";
    std::string sql = "SELECT physical_id FROM plm_objects o WHERE o.title" + like + " OR o.name" +
                      like + " OR o.description" + like + " OR o.type" + like + " OR o.import_id" +
                      like + " OR o.physical_id" + like +
                      " OR EXISTS (SELECT 1 FROM mappings m WHERE m.physical_id = o.physical_id "
                      "AND m.external_id" +
                      like + ") ORDER BY o.created_at DESC, o.rowid DESC";
    QORPLMStore::Statement scan(*_store, sql.c_str());
    scan.Bind(1, pattern.data(), pattern.size());
    std::vector<std::string> ids;
    while (scan.Step() == S_OK) ids.push_back(scan.ColumnText(0));
    return ids;
  }
};

// The search finds what LIKE finds, whether the index answers (a text of
// three characters or more) or the scan (shorter texts, bytes that are not
// UTF-8). Ids beginning with X exist on SQLite only.
TEST_F(QORPLMCatalogSearch, FindsWhatLikeFinds) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> ids;
  };
  const Case kCases[] = {
      {"ASCII letters in any case", "hex", {"X8", "T7", "T1"}},
      {"upper case across a space", "HEX BOLT", {"T1"}},
      {"mixed case", "mIxEd", {"T7"}},
      {"two characters: the scan", "he", {"X8", "T7", "T1"}},
      {"one character: the scan", "x", {"X9", "X8", "T7", "T5", "T1"}},
      {"letters beyond ASCII as written", "größe", {"T3"}},
      {"capitals beyond ASCII as written", "GRÖSSE", {"T4"}},
      {"no case folded beyond ASCII", "grösse", {}},
      {"a lower-case umlaut finds no capital one", "ärmel", {}},
      {"a capital umlaut, ASCII letters in any case", "Ärmel", {"T4", "T3"}},
      {"one character of two bytes", "ß", {"T3"}},
      {"two characters beyond ASCII", "Är", {"T4", "T3"}},
      {"percent sign is a character", "0% s", {"T2"}},
      {"percent sign alone", "%", {"T2"}},
      {"underscore alone", "_", {"T2"}},
      {"underscore is a character", "s_1", {"T2"}},
      {"underscore matches no other character", "x_y", {}},
      {"single quotes", "o'brien", {"T5"}},
      {"double quotes", "\"bolt\"", {"T5"}},
      {"a double quote alone", "\"", {"T5"}},
      {"quotes and mixed case", "nut 'MIX", {"T7"}},
      {"backslashes", "c:\\parts\\", {"T5"}},
      {"an external identifier beyond ASCII", "ASM-ÜBER-9", {"T6"}},
      {"an external identifier's capital is not folded", "über-9", {}},
      {"an import identifier", "orv-q-7", {"T5"}},
      {"nothing", "zzz", {}},
      {"past a byte that is not UTF-8", "hex!", {"X8"}},
      {"just after a byte that is not UTF-8", "( byte", {"X8"}},
      {"a text past a NUL is not searched", "hidden", {}},
  };
  // On PostgreSQL a second time without the trigram indexes (pg_trgm was
  // not installed when the schema was made): the scan.
  for (int pass = 0; pass < (QORTestOnPostgres() ? 2 : 1); ++pass)
    for (const auto& c : kCases) {
      if (pass == 1 && &c == &kCases[0]) {
        ASSERT_HR(S_OK, _store->Exec("DROP INDEX plm_objects_text; DROP INDEX mappings_text"));
      }
      SCOPED_TRACE(std::string(c.label) + (pass == 1 ? " (without the indexes)" : ""));
      std::vector<std::string> expected;
      for (const std::string& id : c.ids)
        if (id[0] != 'X' || !QORTestOnPostgres()) expected.push_back(id);
      int64_t total = -1;
      EXPECT_EQ(expected, Ids(Filter("", c.text), &total));
      EXPECT_EQ(static_cast<int64_t>(expected.size()), total);
      if (!QORTestOnPostgres()) {
        EXPECT_EQ(Scanned(c.text), expected) << "today's LIKE";
      }
    }
  // Bytes that are not UTF-8 in the text itself: the scan, as LIKE reads them.
  if (!QORTestOnPostgres()) {
    for (const char* text : {"\xC3(", "Bad \xC3( b", "\xFF\xFE\xFD"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(Scanned(text), Ids(Filter("", text)));
    }
  }

  // With an origin and a page.
  EXPECT_EQ(std::vector<std::string>{"T1"}, Ids(Filter("web", "hex")));
  int64_t total = -1;
  EXPECT_EQ(std::vector<std::string>{QORTestOnPostgres() ? "T1" : "T7"},
            Ids(Filter("", "hex", 1, 1), &total));
  EXPECT_EQ(QORTestOnPostgres() ? 2 : 3, total);
}

// The index follows every write: new objects, changed texts, objects and
// mapping rows removed.
TEST_F(QORPLMCatalogSearch, FollowsEveryWrite) {
  auto found = [&](const char* text) { return Ids(Filter("", text)); };
  ASSERT_EQ(std::vector<std::string>{"T6"}, found("Clamp"));
  ASSERT_HR(S_OK,
            _store->Exec(
                "UPDATE plm_objects SET title = 'Vice', name = 'Vice' WHERE physical_id = 'T6'"));
  EXPECT_EQ(std::vector<std::string>{}, found("Clamp"));
  EXPECT_EQ(std::vector<std::string>{"T6"}, found("vice"));
  ASSERT_HR(S_OK, _store->Exec("UPDATE plm_objects SET description = 'Soft jaws' WHERE "
                               "physical_id = 'T7'"));
  EXPECT_EQ(std::vector<std::string>{"T7"}, found("soft JAW"));
  EXPECT_EQ(std::vector<std::string>{"T6"}, found("ÜBER-9"));
  ASSERT_HR(S_OK, _store->Exec("UPDATE mappings SET external_id = 'ORV-ASM-UNTER-9'"));
  EXPECT_EQ(std::vector<std::string>{}, found("ÜBER-9"));
  EXPECT_EQ(std::vector<std::string>{"T6"}, found("unter-9"));
  ASSERT_HR(S_OK, _store->Exec("DELETE FROM plm_objects WHERE physical_id = 'T6'"));
  EXPECT_EQ(std::vector<std::string>{}, found("unter-9"));
  EXPECT_EQ(std::vector<std::string>{}, found("vice"));
  Object("T10", "web", "Vice jaw", "2026-12-02T08:00:00.000Z", "Component", "ORV-V-1");
  EXPECT_EQ(std::vector<std::string>{"T10"}, found("vice"));
}

// What SQLite's search statements did, read when each one finishes.
int CountSteps(unsigned, void* context, void* statement, void*) {
  sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(statement);
  if (std::string(sqlite3_sql(stmt)).find("FROM plm_objects o") != std::string::npos)
    *static_cast<int*>(context) += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
  return 0;
}

// A text of three characters or more is looked for in the index, not in
// every object; a shorter one scans them.
TEST_F(QORPLMCatalog, SearchReadsTheIndexNotEveryObject) {
  QOR_SQLITE_ONLY();
  ASSERT_HR(S_OK, _store->Exec("BEGIN"));
  for (int i = 0; i < 3000; ++i) {
    char id[33];
    snprintf(id, sizeof id, "%032X", i);
    Object(id, "package", "Object " + std::to_string(i), "2026-12-01T08:00:00.000Z");
    if (i % 10 == 0) Mapping("ORV-M-" + std::to_string(i), id, true);
  }
  ASSERT_HR(S_OK, _store->Exec("COMMIT"));
  int steps = 0;
  sqlite3_trace_v2(_store->SqliteHandle(), SQLITE_TRACE_PROFILE, CountSteps, &steps);
  int64_t total = 0;
  EXPECT_EQ(11u, Ids(Filter("", "object 123"), &total).size());
  EXPECT_EQ(11, total);
  EXPECT_EQ(11u, Ids(Filter("", "m-12"), &total).size()) << "1200 to 1290 and 12";
  EXPECT_LT(steps, 100);
  steps = 0;
  Ids(Filter("", "12"));
  EXPECT_GE(steps, 3000) << "two characters: the scan";
  sqlite3_trace_v2(_store->SqliteHandle(), 0, nullptr, nullptr);
}

// A store made before the index gets it, with what it holds, when it is
// opened.
TEST(QORPLMCatalogUpgrade, AStoreOfTheEarlierSchemaIsIndexedWhenOpened) {
  QORTempDir dir;
  std::string name = QORTestStoreName(dir);
  {
    std::unique_ptr<QORPLMStore> store;
    ASSERT_HR(S_OK, QORPLMStore::Open(name, store));
    ASSERT_HR(S_OK,
              store->Exec(QORTestOnPostgres()
                              ? "DROP INDEX plm_objects_text; DROP INDEX mappings_text;"
                                "UPDATE qor_schema SET version = 2"
                              : "DROP TABLE plm_objects_text; DROP TABLE mappings_text;"
                                "DROP TRIGGER plm_objects_text_insert;"
                                "DROP TRIGGER plm_objects_text_delete;"
                                "DROP TRIGGER plm_objects_text_update;"
                                "DROP TRIGGER mappings_text_insert;"
                                "DROP TRIGGER mappings_text_delete;"
                                "DROP TRIGGER mappings_text_update; PRAGMA user_version = 4"));
    ASSERT_HR(S_OK, store->Exec("INSERT INTO plm_objects (physical_id, type, title, origin) "
                                "VALUES ('E1', 'Component', 'Earlier bracket', 'package');"
                                "INSERT INTO mappings (component_type, external_id, "
                                "physical_id, complete) VALUES ('KVDXXML', 'ORV-OLD-5', 'E1', 1)"));
  }
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(name, store));
  EXPECT_EQ(QORPLMSchemaVersionCount(store->Dialect()), store->SchemaVersion());
  for (const char* text : {"BRACKET", "old-5"}) {
    SCOPED_TRACE(text);
    QORCatalogPage page;
    ASSERT_HR(S_OK, QORCatalogList(*store, Filter("", text), page));
    ASSERT_EQ(1u, page.objects.size());
    EXPECT_EQ("E1", page.objects[0].id);
  }
  QORPLMStore::Statement index(*store, QORTestOnPostgres()
                                           ? "SELECT count(*) FROM pg_indexes WHERE indexname "
                                             "IN ('plm_objects_text', 'mappings_text')"
                                           : "SELECT count(*) FROM plm_objects_text WHERE "
                                             "plm_objects_text MATCH '\"bra\" \"ket\"'");
  ASSERT_HR(S_OK, index.Step());
  EXPECT_EQ(QORTestOnPostgres() ? "2" : "1", index.ColumnText(0));
}

// A SQLite store whose index kept the trigrams' positions gets the index
// without them when opened, built from what it holds; the search then
// finds the same, and new rows go to the new index.
TEST(QORPLMCatalogUpgrade, AnIndexWithPositionsIsMadeAgainWithout) {
  if (QORTestOnPostgres()) GTEST_SKIP() << "SQLite's index only";
  QORTempDir dir;
  std::string name = QORTestStoreName(dir);
  {
    std::unique_ptr<QORPLMStore> store;
    ASSERT_HR(S_OK, QORPLMStore::Open(name, store));
    ASSERT_HR(S_OK, store->Exec("DROP TABLE plm_objects_text; DROP TABLE mappings_text;"
                                "DROP TRIGGER plm_objects_text_insert;"
                                "DROP TRIGGER plm_objects_text_delete;"
                                "DROP TRIGGER plm_objects_text_update;"
                                "DROP TRIGGER mappings_text_insert;"
                                "DROP TRIGGER mappings_text_delete;"
                                "DROP TRIGGER mappings_text_update;"));
    ASSERT_HR(S_OK, store->Exec(QORPLMSchemaMigration(QORStoreDialect::kSqlite, 5)));
    ASSERT_HR(S_OK, store->Exec("PRAGMA user_version = 5;"
                                "INSERT INTO plm_objects (physical_id, type, title, origin) "
                                "VALUES ('E1', 'Component', 'Earlier \"bracket\"', 'package');"
                                "INSERT INTO plm_objects (physical_id, type, title, origin) "
                                "VALUES ('E2', 'Component', 'Earlier hinge', 'package');"
                                "INSERT INTO mappings (component_type, external_id, "
                                "physical_id, complete) VALUES ('KVDXXML', 'ORV-OLD-5', 'E2', 1);"
                                "DELETE FROM plm_objects WHERE physical_id = 'E1'"));
  }
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(name, store));
  EXPECT_EQ(QORPLMSchemaVersionCount(store->Dialect()), store->SchemaVersion());
  QORPLMStore::Statement options(*store,
                                 "SELECT count(*) FROM sqlite_master WHERE name IN "
                                 "('plm_objects_text', 'mappings_text') AND sql LIKE "
                                 "'%detail = none, columnsize = 0%'");
  ASSERT_HR(S_OK, options.Step());
  EXPECT_EQ("2", options.ColumnText(0));
  ASSERT_HR(S_OK, store->Exec("INSERT INTO plm_objects (physical_id, type, title, origin) "
                              "VALUES ('N1', 'Component', 'Newer \"bracket\"', 'package')"));
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {{"hinge", {"E2"}}, {"old-5", {"E2"}}, {"\"bracket\"", {"N1"}}, {"ier brack", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QORCatalogPage page;
    ASSERT_HR(S_OK, QORCatalogList(*store, Filter("", c.text), page));
    std::vector<std::string> ids;
    for (const auto& object : page.objects) ids.push_back(object.id);
    EXPECT_EQ(c.ids, ids);
  }
}

}  // namespace
