// The store pages of qor-storage-service over a store of 100,000 objects:
// the first page of the list (all objects, one origin, a text filter), the
// last page, and the page of a root of a large structure, each a whole HTTP
// exchange on loopback. The baseline is the same request to the same
// service over a store of 1,000 objects of the same kind, in the same run:
// with the store's indexes the first page costs no more at 100,000.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QORBenchReport.h"
#include "QORBenchPages.h"
#include "QORBenchService.h"
#include "store/QORPLMStore.h"

namespace {

// A store of "objects" objects as the imports make them, in blocks of
// 1,000: a package import of 667 objects (a product, 333 instances of 333
// components, each component with a mapping row), then 333 web imports one
// second apart each.
bool FillStore(const std::string& path, int objects, std::string& firstRoot) {
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(path, store))) return false;
  if (FAILED(store->Exec("BEGIN"))) return false;
  QORPLMStore::Statement object(
      *store,
      "INSERT INTO plm_objects (physical_id, type, name, title, description, origin, "
      "import_source, import_id, created_at) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', ?8 || ' seconds'))");
  QORPLMStore::Statement link(
      *store, "INSERT INTO plm_links (parent_id, child_id, kind, position) VALUES (?, ?, ?, ?)");
  QORPLMStore::Statement mapping(*store,
                                 "INSERT INTO mappings (component_type, external_id, physical_id, "
                                 "complete) VALUES ('KVDXXML', ?, ?, 1)");
  int64_t second = 0;
  int made = 0;
  std::string root;
  auto add = [&](const std::string& type, const std::string& title, const char* origin,
                 const std::string& importId) {
    std::string id = QORPLMStore::NewPhysicalId();
    object.Bind(1, id).Bind(2, type).Bind(3, title).Bind(4, "Bench object " + title);
    object.Bind(5, origin);
    if (!importId.empty()) object.Bind(6, "Orvane").Bind(7, importId);
    object.Bind(8, std::to_string(second));
    bool ok = SUCCEEDED(object.Run());
    object.Reset();
    ++made;
    return ok ? id : std::string();
  };
  auto linkTo = [&](const std::string& parent, const std::string& child, const char* kind,
                    int64_t position) {
    link.Bind(1, parent).Bind(2, child).Bind(3, kind).Bind(4, position);
    bool ok = SUCCEEDED(link.Run());
    link.Reset();
    return ok;
  };
  while (made < objects) {
    ++second;
    if (objects - made < 667 || made % 1000 != 0) {
      if (add("Component", "Dowel pin " + std::to_string(made), "web",
              "ORV-PIN-" + std::to_string(made))
              .empty())
        return false;
      continue;
    }
    root = add("Product", "Gearbox " + std::to_string(made), "package", "");
    if (firstRoot.empty()) firstRoot = root;
    for (int i = 1; i <= 333; ++i) {
      std::string inst = add("Instance", "Gear." + std::to_string(i), "package", "");
      std::string part = add("Component", "Gear " + std::to_string(made), "package", "");
      if (root.empty() || inst.empty() || part.empty() || !linkTo(root, inst, "instance", i) ||
          !linkTo(inst, part, "reference", 1))
        return false;
      mapping.Bind(1, "ORV-GEAR-" + std::to_string(made)).Bind(2, part);
      if (FAILED(mapping.Run())) return false;
      mapping.Reset();
    }
  }
  return SUCCEEDED(store->Exec("COMMIT"));
}

// A running service over one store, and a libcurl handle kept alive to it.
struct Service {
  QORBenchService process;
  std::string url;  // empty unless started
  std::string root;
  QORBenchPages pages;

  bool Start(const std::string& folder, int objects) {
    std::filesystem::create_directories(folder);
    if (!FillStore(folder + "/plm.db", objects, root)) return false;
    if (!process.Start(folder + "/plm.db", folder + "/files")) return false;
    if (!pages.Open(process)) return false;
    url = process.Url();
    return true;
  }
  // One GET; false unless it answers 200.
  bool Get(const std::string& path, std::string& body) { return pages.Get(path, body); }
};

std::string& Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/qortyx-bench-pages.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return folder;
}

std::map<int, std::unique_ptr<Service>>& Services() {
  static std::map<int, std::unique_ptr<Service>> services;
  return services;
}

Service& Store(int objects) {
  auto& service = Services()[objects];
  if (!service) {
    service = std::make_unique<Service>();
    if (!service->Start(Folder() + "/" + std::to_string(objects), objects)) service->url.clear();
  }
  return *service;
}

// The seconds of each request, by benchmark name.
std::map<std::string, std::vector<double>>& Times() {
  static std::map<std::string, std::vector<double>> times;
  return times;
}

void Request(benchmark::State& state, const char* name, const std::string& path, const char* text) {
  int objects = static_cast<int>(state.range(0));
  Service& service = Store(objects);
  if (service.url.empty()) {
    state.SkipWithError("the service did not start over its store");
    return;
  }
  std::string body, target = path == "ROOT" ? "/objects/" + service.root : path;
  std::vector<double>& times = Times()[std::string(name) + "/" + std::to_string(objects)];
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = service.Get(target, body);
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok || body.find(text) == std::string::npos) {
      state.SkipWithError(("unexpected answer to " + target).c_str());
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}

void BM_FirstPage(benchmark::State& state) {
  Request(state, __func__, "/", "Objects 1&ndash;50 of ");
}
BENCHMARK(BM_FirstPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstPageOfOneOrigin(benchmark::State& state) {
  Request(state, __func__, "/?origin=package", "Objects 1&ndash;50 of ");
}
BENCHMARK(BM_FirstPageOfOneOrigin)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FirstPageOfAText(benchmark::State& state) {
  Request(state, __func__, "/?q=gear+9", "Objects 1&ndash;");
}
BENCHMARK(BM_FirstPageOfAText)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LastPage(benchmark::State& state) {
  int objects = static_cast<int>(state.range(0));
  Request(state, __func__, "/?page=" + std::to_string(objects / 50), "&larr; Previous");
}
BENCHMARK(BM_LastPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObjectPageOfALargeRoot(benchmark::State& state) {
  Request(state, __func__, "ROOT", "The whole tree below");
}
BENCHMARK(BM_ObjectPageOfALargeRoot)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Against the small store: how the cost grows with the store (the count of
// matching objects is read whole; the rows of the page come from an index).
// Against one second: the goal, a first page well under a second.
void PrintRatios() {
  struct Row {
    const char* work;
    const char* name;
  };
  const Row kRows[] = {
      {"store pages, first page", "BM_FirstPage"},
      {"store pages, first page of one origin", "BM_FirstPageOfOneOrigin"},
      {"store pages, first page of a text", "BM_FirstPageOfAText"},
      {"store pages, last page", "BM_LastPage"},
      {"store pages, page of a root of 667 objects", "BM_ObjectPageOfALargeRoot"},
  };
  for (const Row& row : kRows) {
    std::string big = std::string(row.name) + "/100000";
    std::string small = std::string(row.name) + "/1000";
    QORBenchPrintRatio(row.work, "100,000 objects", QORBenchMedian(Times()[big]), "1,000 objects",
                       QORBenchMedian(Times()[small]), 0);
  }
  const Row kGoals[] = {
      {"store pages, first page of 100,000 objects against one second", "BM_FirstPage"},
      {"store pages, first page of one origin of 100,000 objects against one second",
       "BM_FirstPageOfOneOrigin"},
      {"store pages, first page of a text over 100,000 objects against one second",
       "BM_FirstPageOfAText"},
  };
  for (const Row& row : kGoals)
    QORBenchPrintRatio(row.work, "first page",
                       QORBenchMedian(Times()[std::string(row.name) + "/100000"]), "one second",
                       1.0, 0.1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  Services().clear();
  std::filesystem::remove_all(Folder());
  return 0;
}
