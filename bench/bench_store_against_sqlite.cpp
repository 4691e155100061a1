// The store pages of qor-storage-service against the sqlite3 shell giving
// the same rows from the same store file, in alternating pairs:
//
// - the page of a root with 1,000 children (each an instance of its own
//   part, 2,000 rows of its tree shown) and of a deeper root (12
//   sub-assemblies of 12 parts, each with a representation: 457 rows, five
//   levels), against the shell's one query of the tree's rows;
// - the first page of a text search over 1,000,000 objects, against the
//   shell's LIKE scan of the same columns giving the same 50 rows (without
//   the count of all matches that the page also gives).
//
// Each side is a whole exchange: an HTTP request on a kept-alive loopback
// connection, or a start of the shell.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORBenchPages.h"
#include "QORBenchService.h"
#include "store/QORPLMStore.h"

namespace {

const char kShell[] = "/usr/bin/sqlite3";

// Adds objects and links to a store with the imports' columns.
class Filler {
 public:
  explicit Filler(QORPLMStore& store)
      : _object(store,
                "INSERT INTO plm_objects (physical_id, type, name, title, description, origin, "
                "import_source, import_id, created_at) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, "
                "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', ?8 || ' seconds'))"),
        _link(store,
              "INSERT INTO plm_links (parent_id, child_id, kind, position) VALUES (?, ?, ?, ?)"),
        _mapping(store,
                 "INSERT INTO mappings (component_type, external_id, physical_id, complete) "
                 "VALUES ('KVDXXML', ?, ?, 1)") {}

  // A new object; empty when it could not be added.
  std::string Add(const std::string& type, const std::string& title, const char* origin,
                  const std::string& importId = "") {
    std::string id = QORPLMStore::NewPhysicalId();
    _object.Bind(1, id).Bind(2, type).Bind(3, title).Bind(4, "Bench object " + title);
    _object.Bind(5, origin);
    if (!importId.empty()) _object.Bind(6, "Orvane").Bind(7, importId);
    _object.Bind(8, std::to_string(++_second / 3));
    bool ok = SUCCEEDED(_object.Run());
    _object.Reset();
    return ok ? id : std::string();
  }
  bool Link(const std::string& parent, const std::string& child, const char* kind,
            int64_t position) {
    if (parent.empty() || child.empty()) return false;
    _link.Bind(1, parent).Bind(2, child).Bind(3, kind).Bind(4, position);
    bool ok = SUCCEEDED(_link.Run());
    _link.Reset();
    return ok;
  }
  bool Map(const std::string& externalId, const std::string& id) {
    _mapping.Bind(1, externalId).Bind(2, id);
    bool ok = SUCCEEDED(_mapping.Run());
    _mapping.Reset();
    return ok;
  }
  // An instance at "position" under "parent" of a new part; the part's id.
  std::string Place(const std::string& parent, int64_t position, const std::string& title) {
    std::string inst = Add("Instance", title + ".1", "package");
    std::string part = Add("Component", title, "package");
    if (!Link(parent, inst, "instance", position) || !Link(inst, part, "reference", 1)) return "";
    return part;
  }

 private:
  QORPLMStore::Statement _object, _link, _mapping;
  int64_t _second = 0;
};

// The store of the tree pages: the wide root, the deep root, and 10,000
// other objects around them.
bool FillTrees(const std::string& path, std::string& wide, std::string& deep) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(path, store)) || FAILED(store->Exec("BEGIN"))) return false;
  {
    Filler fill(*store);
    for (int i = 0; i < 10000; ++i)
      if (fill.Add("Component", "Dowel pin " + std::to_string(i), "web",
                   "ORV-PIN-" + std::to_string(i))
              .empty())
        return false;
    wide = fill.Add("Product", "Gearbox W", "package");
    for (int i = 1; i <= 1000; ++i)
      if (fill.Place(wide, i, "Gear " + std::to_string(i)).empty()) return false;
    deep = fill.Add("Product", "Gearbox D", "package");
    for (int a = 1; a <= 12; ++a) {
      std::string assembly = fill.Place(deep, a, "Stage " + std::to_string(a));
      for (int p = 1; p <= 12; ++p) {
        std::string part = fill.Place(assembly, p, "Shaft " + std::to_string(a * 100 + p));
        std::string rep = fill.Add("Representation", "Shaft sheet", "package");
        if (!fill.Link(part, rep, "reference", 1)) return false;
      }
    }
  }
  return SUCCEEDED(store->Exec("COMMIT"));
}

// The store of the search: "objects" objects in blocks of 1,000 as the
// imports make them (a package of 667 objects with mapping rows, then 333
// web imports).
bool FillObjects(const std::string& path, int objects) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(path, store)) || FAILED(store->Exec("BEGIN"))) return false;
  {
    Filler fill(*store);
    int made = 0;
    while (made < objects) {
      std::string root = fill.Add("Product", "Gearbox " + std::to_string(made), "package");
      ++made;
      for (int i = 1; i <= 333; ++i, made += 2) {
        std::string part = fill.Place(root, i, "Gear " + std::to_string(made));
        if (part.empty() || !fill.Map("ORV-GEAR-" + std::to_string(made), part)) return false;
      }
      for (int i = 0; i < 333; ++i, ++made)
        if (fill.Add("Component", "Dowel pin " + std::to_string(made), "web",
                     "ORV-PIN-" + std::to_string(made))
                .empty())
          return false;
    }
  }
  return SUCCEEDED(store->Exec("COMMIT"));
}

// A running service over a store, and a libcurl handle kept alive to it.
struct Service {
  QORBenchService process;
  std::string url;  // empty unless started
  std::string store;
  QORBenchPages pages;

  bool Start(const std::string& folder) {
    store = folder + "/plm.db";
    if (!process.Start(store, folder + "/files")) return false;
    if (!pages.Open(process)) return false;
    url = process.Url();
    return true;
  }
  // One GET; false unless it answers 200.
  bool Get(const std::string& path, std::string& body) { return pages.Get(path, body); }
};

std::string& Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/qortyx-bench-against-sqlite.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return folder;
}

struct Stores {
  Service trees, search;
  std::string wide, deep;
  bool treesReady = false, searchReady = false;
};
Stores& TheStores() {
  static Stores stores;
  return stores;
}

Service* Trees(std::string& wide, std::string& deep) {
  Stores& s = TheStores();
  if (!s.treesReady) {
    s.treesReady = true;
    std::string folder = Folder() + "/trees";
    std::filesystem::create_directories(folder);
    if (!FillTrees(folder + "/plm.db", s.wide, s.deep) || !s.trees.Start(folder))
      s.trees.url.clear();
  }
  wide = s.wide;
  deep = s.deep;
  return s.trees.url.empty() ? nullptr : &s.trees;
}

Service* Search() {
  Stores& s = TheStores();
  if (!s.searchReady) {
    s.searchReady = true;
    std::string folder = Folder() + "/search";
    std::filesystem::create_directories(folder);
    auto start = std::chrono::steady_clock::now();
    bool filled = FillObjects(folder + "/plm.db", 1000000);
    printf("store of 1,000,000 objects made in %.1f s\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!filled || !s.search.Start(folder)) s.search.url.clear();
  }
  return s.search.url.empty() ? nullptr : &s.search;
}

// The columns of an object as the catalogue reads them.
const char kObjectColumns[] =
    "o.physical_id, o.type, o.name, o.title, o.description, o.origin, o.import_source, "
    "o.import_id, o.import_stamp, o.site_id, o.package_path, o.package_element_id, "
    "o.created_at, (SELECT m.external_id FROM mappings m WHERE m.physical_id = o.physical_id "
    "ORDER BY m.rowid LIMIT 1)";

// The shell's query of the rows of the tree below "root", as the page
// shows them: depth first, children in order of position, at most 2,000
// rows, an object already on the way shown and not followed.
std::string TreeQuery(const std::string& root) {
  return std::string(
             "WITH RECURSIVE tree(id, kind, depth, loop, path, above) AS ("
             " SELECT physical_id, '', 0, 0, '', '/' || hex(physical_id) || '/' FROM plm_objects"
             "  WHERE physical_id = '") +
         root +
         "'"
         " UNION ALL SELECT l.child_id, l.kind, t.depth + 1,"
         "  instr(t.above, '/' || hex(l.child_id) || '/') > 0,"
         "  t.path || printf('%016x', l.position), t.above || hex(l.child_id) || '/'"
         "  FROM tree t JOIN plm_links l ON l.parent_id = t.id WHERE t.loop = 0"
         "  ORDER BY 5 LIMIT 2000)"
         " SELECT t.depth, t.kind, t.loop, " +
         kObjectColumns + " FROM tree t JOIN plm_objects o ON o.physical_id = t.id ORDER BY t.path";
}

// The shell's LIKE scan giving the first page of objects that hold "text"
// (a text without the pattern's special characters or quotes).
std::string SearchQuery(const std::string& text) {
  std::string like = " LIKE '%" + text + "%'";
  return std::string("SELECT ") + kObjectColumns + " FROM plm_objects o WHERE o.title" + like +
         " OR o.name" + like + " OR o.description" + like + " OR o.type" + like +
         " OR o.import_id" + like + " OR o.physical_id" + like +
         " OR EXISTS (SELECT 1 FROM mappings m WHERE m.physical_id = o.physical_id AND "
         "m.external_id" +
         like + ") ORDER BY o.created_at DESC, o.rowid DESC LIMIT 50";
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Times {
  std::vector<double> ours, baseline;
};
std::map<std::string, Times>& AllTimes() {
  static std::map<std::string, Times> times;
  return times;
}

// Times the page "path" against the shell running "sql", in alternating
// pairs. The shell must give "rows" rows, and the page must hold the id in
// the field "idField" (from 0) of the shell's last row.
void Compare(benchmark::State& state, const char* name, Service* service, const std::string& path,
             const std::string& sql, size_t rows, int idField) {
  if (!service) {
    state.SkipWithError("the service did not start over its store");
    return;
  }
  std::string out = Folder() + "/shell.out";
  std::vector<std::string> shell = {kShell, "-readonly", service->store, sql};
  Times& times = AllTimes()[name];
  bool oursFirst = true;
  std::string body;
  for (auto _ : state) {
    bool ok = true;
    QORBenchChild child;
    QORBenchAlternate(
        oursFirst,
        [&] {
          auto start = std::chrono::steady_clock::now();
          ok = service->Get(path, body) && ok;
          times.ours.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        },
        [&] {
          child = QORBenchRun(shell, out);
          times.baseline.push_back(child.seconds);
        });
    std::vector<std::string> lines = ReadLines(out);
    if (!ok || child.status != 0 || lines.size() != rows) {
      state.SkipWithError(("unexpected answer to " + path).c_str());
      break;
    }
    std::stringstream fields(lines.back());
    std::string id;
    for (int i = 0; i <= idField; ++i) std::getline(fields, id, '|');
    if (body.find(id) == std::string::npos) {
      state.SkipWithError(("the page lacks the shell's last row " + id).c_str());
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}

void BM_PageOfARootWithAThousandChildren(benchmark::State& state) {
  std::string wide, deep;
  Service* service = Trees(wide, deep);
  Compare(state, __func__, service, "/objects/" + wide, TreeQuery(wide), 2000, 3);
}
BENCHMARK(BM_PageOfARootWithAThousandChildren)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageOfADeeperRoot(benchmark::State& state) {
  std::string wide, deep;
  Service* service = Trees(wide, deep);
  Compare(state, __func__, service, "/objects/" + deep, TreeQuery(deep), 457, 3);
}
BENCHMARK(BM_PageOfADeeperRoot)->Unit(benchmark::kMillisecond)->UseRealTime();

// A part of an import identifier: 111 objects of the million hold it.
void BM_SearchOfAMillionObjects(benchmark::State& state) {
  Compare(state, __func__, Search(), "/?q=pin-7777", SearchQuery("pin-7777"), 50, 0);
}
BENCHMARK(BM_SearchOfAMillionObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A text that a third of the objects hold: the count of the matches is
// read whole (no goal).
void BM_SearchOfACommonText(benchmark::State& state) {
  Compare(state, __func__, Search(), "/?q=gear+9", SearchQuery("gear 9"), 50, 0);
}
BENCHMARK(BM_SearchOfACommonText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void PrintRatios() {
  struct Row {
    const char* work;
    const char* name;
    const char* baseline;
    double goal;
  };
  const Row kRows[] = {
      {"store pages, page of a root with 1,000 children against sqlite3",
       "BM_PageOfARootWithAThousandChildren", "sqlite3 tree query", 1.5},
      {"store pages, page of a root five levels deep against sqlite3", "BM_PageOfADeeperRoot",
       "sqlite3 tree query", 1.5},
      {"store pages, first page of a search of 1,000,000 objects against sqlite3",
       "BM_SearchOfAMillionObjects", "sqlite3 LIKE scan", 0.05},
      {"store pages, first page of a common text in 1,000,000 objects against sqlite3",
       "BM_SearchOfACommonText", "sqlite3 LIKE scan", 0},
  };
  for (const Row& row : kRows) {
    Times& t = AllTimes()[row.name];
    QORBenchPrintRatio(row.work, "page", QORBenchMedian(t.ours), row.baseline,
                       QORBenchMedian(t.baseline), row.goal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  TheStores().trees.process.Stop();
  TheStores().search.process.Stop();
  std::filesystem::remove_all(Folder());
  return 0;
}
