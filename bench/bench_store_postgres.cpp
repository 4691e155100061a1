// The PLM store on PostgreSQL, measured in one run on a server that the
// benchmark starts itself (QORPostgresServer: a fresh cluster in a temporary
// folder, as an unprivileged user; here with PostgreSQL's own settings for
// durability and a shared_buffers of 128 MB, which the tests' server turns
// off or keeps small), beside a SQLite store:
//
//   1. the package import of 100,000 components ("qortyx import-package", a
//      whole process: the batch server, the manifest, the import task) into
//      PostgreSQL, against the same into SQLite, and against psql loading
//      the rows that the import ends with (dumped from its first run) with
//      COPY in one transaction. Every store starts empty and must end with
//      the same row counts. Goal: PostgreSQL within 1.5x of psql's COPY.
//   2. 64 web imports at once ("qortyx import-web", 64 processes started
//      together) through qor-storage-service over PostgreSQL, against the
//      same through a service over SQLite. Goal: within 1.5x.
//   3. the completion of 100,000 identifiers ("qortyx complete -", nine in
//      ten of them stored) on PostgreSQL, against one psql query that gives
//      the same rows in the same order (checked before measuring). Goal:
//      within 2x.
//
// Each measure runs its sides in turn, the order reversed from one round to
// the next, so that all sides see the machine in the same states; the ratios
// are of the medians. QOR_BENCH_ROUNDS sets the rounds of each measure (5),
// QOR_BENCH_ONLY the one measure to run ("package", "web" or "completion").
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QORBenchProcess.h"
#include "QORBenchReport.h"
#include "QORBenchService.h"
#include "QORBenchWorkloads.h"
#include "QORPostgresServer.h"
#include "store/QORPLMStore.h"

namespace {

const char kBinDir[] = QOR_BENCH_BINARY_DIR;
const char kPsql[] = "/usr/lib/postgresql/15/bin/psql";
const int kComponents = 100000;
const int kWebImports = 64;
const int kCompletionIds = 100000;

// The run's folder and server.
struct Setup {
  std::string dir;
  std::unique_ptr<QORPostgresServer> server;
  int rounds = 5;
  int databases = 0;
  bool failed = false;
};

Setup g;

void Fail(const std::string& why) {
  fprintf(stderr, "bench_store_postgres: %s\n", why.c_str());
  g.failed = true;
}


std::string Thousands(int n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// psql as the server's superuser over its socket, in "database", with "args"
// after the connection's.
std::vector<std::string> Psql(const std::string& database, std::vector<std::string> args) {
  std::vector<std::string> all = {kPsql,
                                  "-X",
                                  "-q",
                                  "-v",
                                  "ON_ERROR_STOP=1",
                                  "-h",
                                  g.server->Folder(),
                                  "-p",
                                  std::to_string(g.server->Port()),
                                  "-U",
                                  "postgres",
                                  "-d",
                                  database};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// A fresh database made from "templateDb" (the store's schema, no rows), or
// "" after Fail.
std::string FreshDatabase(const std::string& templateDb) {
  std::string name = "bench_" + std::to_string(++g.databases);
  if (!g.server->Sql("postgres", "CREATE DATABASE " + name + " TEMPLATE " + templateDb)) {
    Fail("cannot make a database: " + g.server->Error());
    return std::string();
  }
  return name;
}

void DropDatabase(const std::string& name) {
  if (!name.empty()) g.server->Sql("postgres", "DROP DATABASE IF EXISTS " + name);
}

// The row counts of the tables that a package import writes, as one text.
std::string Rows(const std::string& store) {
  std::unique_ptr<QORPLMStore> opened;
  std::string error;
  if (FAILED(QORPLMStore::Open(store, opened, &error))) return "no store: " + error;
  std::string rows;
  for (const char* table : {"plm_objects", "plm_links", "plm_object_files", "mappings"}) {
    QORPLMStore::Statement count(*opened, (std::string("SELECT count(*) FROM ") + table).c_str());
    rows += std::string(rows.empty() ? "" : " ") + table + " " +
            (count.Step() == S_OK ? std::to_string(count.ColumnInt(0)) : "?");
  }
  return rows;
}

// Runs the three sides of a round in the order given, reversed every other
// round.
void RunInTurn(int round, std::vector<std::function<void()>> sides) {
  if (round % 2) std::reverse(sides.begin(), sides.end());
  for (auto& side : sides) side();
}

// ---- 1. The package import ----

// The manifest of the package: a root product with an instance of each
// component, as bench_package_import writes it.
std::string Manifest(int components) {
  std::string path = g.dir + "/package-" + std::to_string(components) + ".kvdx.xml";
  QORBenchWriteManifest(path, components);
  return path;
}

// The columns that the package import writes, table by table, in the order
// it writes them.
struct Loaded {
  const char* table;
  const char* columns;
  const char* order;
};
const Loaded kLoaded[] = {
    {"plm_objects",
     "physical_id, type, name, title, description, origin, site_id, package_path,"
     " package_element_id",
     "seq"},
    {"plm_links", "parent_id, child_id, kind, position", "parent_id, position"},
    {"plm_object_files", "physical_id, role, position, filename, size, md5, format, stored_name",
     "physical_id, role, position"},
    {"mappings", "component_type, external_id, physical_id, complete, site_id, package_path",
     "seq"},
};

// psql's script that loads the rows of "database" (an import's) into an
// empty store with COPY, in one transaction.
bool WriteCopyScript(const std::string& database, const std::string& script) {
  std::string text = "BEGIN;\n";
  for (const Loaded& t : kLoaded) {
    std::string rows = g.dir + "/rows.copy";
    std::string dump = std::string("COPY (SELECT ") + t.columns + " FROM " + t.table +
                       " ORDER BY " + t.order + ") TO STDOUT";
    if (QORBenchRun(Psql(database, {"-c", dump}), rows).status != 0) return false;
    text += std::string("COPY ") + t.table + " (" + t.columns + ") FROM STDIN;\n" + QORBenchReadText(rows) +
            "\\.\n";
  }
  text += "COMMIT;\n";
  QORBenchWriteText(script, text);
  return true;
}

QORBenchChild ImportPackage(const std::string& store, const std::string& manifest) {
  setenv("QOR_PLM_STORE", store.c_str(), 1);
  QORBenchChild child = QORBenchRun({std::string(kBinDir) + "/qortyx", "import-package", manifest},
                                    g.dir + "/import.out");
  unsetenv("QOR_PLM_STORE");
  if (child.status != 0)
    Fail("qortyx import-package failed into " + QORPLMStore::ShownName(store) + ": " +
         QORBenchReadText(g.dir + "/import.out"));
  return child;
}

void MeasurePackageImport(const std::string& templateDb, const std::string& emptySqlite) {
  std::string manifest = Manifest(kComponents);
  std::string script = g.dir + "/load.sql";
  std::string expected;
  // The first import gives the rows that psql loads.
  {
    std::string db = FreshDatabase(templateDb);
    if (db.empty() || ImportPackage(g.server->Store(db), manifest).status != 0) return;
    expected = Rows(g.server->Store(db));
    if (!WriteCopyScript(db, script)) return Fail("cannot dump the imported rows");
    DropDatabase(db);
  }
  std::vector<double> postgres, sqlite, copy;
  for (int round = 0; round < g.rounds && !g.failed; ++round) {
    std::string pgDb, copyDb, sqliteStore = g.dir + "/package-sqlite/plm.db";
    RunInTurn(round,
              {[&] {
                 pgDb = FreshDatabase(templateDb);
                 if (!pgDb.empty())
                   postgres.push_back(ImportPackage(g.server->Store(pgDb), manifest).seconds);
               },
               [&] {
                 copyDb = FreshDatabase(templateDb);
                 if (copyDb.empty()) return;
                 QORBenchChild psql = QORBenchRun(Psql(copyDb, {"-f", script}));
                 if (psql.status != 0) return Fail("psql's COPY failed");
                 copy.push_back(psql.seconds);
               },
               [&] {
                 std::filesystem::remove_all(g.dir + "/package-sqlite");
                 std::filesystem::create_directories(g.dir + "/package-sqlite");
                 std::filesystem::copy_file(emptySqlite, sqliteStore);
                 sqlite.push_back(ImportPackage(sqliteStore, manifest).seconds);
               }});
    if (g.failed) break;
    // All three end with the same rows.
    for (const std::string& store : {g.server->Store(pgDb), g.server->Store(copyDb), sqliteStore}) {
      std::string rows = Rows(store);
      if (rows != expected)
        return Fail("different rows in " + QORPLMStore::ShownName(store) + ": " + rows +
                    ", the first import " + expected);
    }
    if (round == 0) printf("package import, rows of each store: %s\n", expected.c_str());
    DropDatabase(pgDb);
    DropDatabase(copyDb);
  }
  if (g.failed) return;
  std::string work = "package import, " + Thousands(kComponents) + " components";
  QORBenchPrintRatio((work + ", PostgreSQL").c_str(), "qortyx import-package",
                     QORBenchMedian(postgres), "psql COPY", QORBenchMedian(copy), 1.5);
  QORBenchPrintRatio((work + ", PostgreSQL against SQLite").c_str(), "PostgreSQL",
                     QORBenchMedian(postgres), "SQLite", QORBenchMedian(sqlite), 0);
}

// ---- 2. Web imports at once ----

struct WebParts {
  std::vector<std::string> part, hvl, step, metadata;
};

// Small parts (a few hundred bytes each), as the list import's benchmark
// writes them: the store's work weighs, not the files'.
WebParts WriteWebParts(const std::string& dir) {
  std::filesystem::create_directories(dir);
  WebParts parts;
  for (int i = 1; i <= kWebImports; ++i) {
    std::string n = std::to_string(i), base = dir + "/clip" + n;
    std::ofstream(base + ".QORPart") << "clip " << n << std::string(400, 'p') << "\n";
    std::ofstream(base + ".hvl") << "view " << n << std::string(300, 'v');
    std::ofstream(base + ".stp") << "ISO-10303-21; " << n << std::string(500, 's');
    std::ofstream(base + "_stamp.csv") << "part,stamp\nclip" << n << ",2026-08-14T09:30:00Z\n";
    parts.part.push_back(base + ".QORPart");
    parts.hvl.push_back(base + ".hvl");
    parts.step.push_back(base + ".stp");
    parts.metadata.push_back(base + "_stamp.csv");
  }
  return parts;
}

// Starts every import of "parts" at once against "url", each under an
// identifier of "run", and waits for them all. Gives the time from the first
// start to the last end, or -1 when one failed.
double ImportAtOnce(const WebParts& parts, const std::string& url, const std::string& run) {
  auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < kWebImports; ++i) {
    std::vector<std::string> args = {std::string(kBinDir) + "/qortyx",
                                     "-WendraUrl",
                                     url,
                                     "import-web",
                                     "--import-id",
                                     "ORV-CLIP-" + run + "-" + std::to_string(i + 1),
                                     "--title",
                                     "Spring clip " + std::to_string(i + 1),
                                     "--description",
                                     "C" + std::to_string(i + 1),
                                     "--part",
                                     parts.part[i],
                                     "--hvl",
                                     parts.hvl[i],
                                     "--step",
                                     parts.step[i],
                                     "--metadata",
                                     parts.metadata[i]};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string out = g.dir + "/web-" + std::to_string(i) + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
      pids.push_back(pid);
    posix_spawn_file_actions_destroy(&actions);
  }
  bool ok = static_cast<int>(pids.size()) == kWebImports;
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (ok)
        Fail("a web import failed: " + QORBenchReadText(g.dir + "/web-" + std::to_string(i) + ".out"));
      ok = false;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

int64_t WebObjects(const std::string& store) {
  std::unique_ptr<QORPLMStore> opened;
  if (FAILED(QORPLMStore::Open(store, opened))) return -1;
  QORPLMStore::Statement count(*opened, "SELECT count(*) FROM plm_objects WHERE origin = 'web'");
  return count.Step() == S_OK ? count.ColumnInt(0) : -1;
}

void MeasureWebImports(const std::string& templateDb) {
  std::string db = FreshDatabase(templateDb);
  if (db.empty()) return;
  std::string pgStore = g.server->Store(db), sqliteStore = g.dir + "/web-sqlite/plm.db";
  std::filesystem::create_directories(g.dir + "/web-sqlite");
  setenv("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space", 1);
  setenv("QOR_CERTUTIL", (std::string(QOR_BENCH_HELPER_DIR) + "/CertUtil").c_str(), 1);
  QORBenchService onPostgres, onSqlite;
  if (!onPostgres.Start(pgStore, g.dir + "/web-pg-files"))
    return Fail("qor-storage-service did not start on PostgreSQL");
  std::string credentials = getenv("QOR_HTTP_CREDENTIALS");
  if (!onSqlite.Start(sqliteStore, g.dir + "/web-sqlite/files"))
    return Fail("qor-storage-service did not start on SQLite");
  // The clients hold the keys of both services.
  credentials += std::string(":") + getenv("QOR_HTTP_CREDENTIALS");
  setenv("QOR_HTTP_CREDENTIALS", credentials.c_str(), 1);
  WebParts parts = WriteWebParts(g.dir + "/web-parts");
  // A first round of each, not measured: the services' connections and
  // caches warm up.
  int runs = 0;
  if (ImportAtOnce(parts, onPostgres.Url(), "W" + std::to_string(++runs)) < 0 ||
      ImportAtOnce(parts, onSqlite.Url(), "W" + std::to_string(++runs)) < 0)
    return;
  std::vector<double> postgres, sqlite;
  for (int round = 0; round < g.rounds && !g.failed; ++round) {
    RunInTurn(round,
              {[&] {
                 double s = ImportAtOnce(parts, onPostgres.Url(), "R" + std::to_string(++runs));
                 if (s > 0) postgres.push_back(s);
               },
               [&] {
                 double s = ImportAtOnce(parts, onSqlite.Url(), "R" + std::to_string(++runs));
                 if (s > 0) sqlite.push_back(s);
               }});
  }
  onPostgres.Stop();
  onSqlite.Stop();
  if (g.failed) return;
  int64_t expected = static_cast<int64_t>(kWebImports) * (g.rounds + 1);
  int64_t inPostgres = WebObjects(pgStore), inSqlite = WebObjects(sqliteStore);
  if (inPostgres != expected || inSqlite != expected)
    return Fail("web objects: " + std::to_string(inPostgres) + " in PostgreSQL, " +
                std::to_string(inSqlite) + " in SQLite, " + std::to_string(expected) + " expected");
  QORBenchPrintRatio((std::to_string(kWebImports) + " web imports at once").c_str(), "PostgreSQL",
                     QORBenchMedian(postgres), "SQLite", QORBenchMedian(sqlite), 1.5);
  DropDatabase(db);
}

// ---- 3. Completion ----

std::string Id(std::mt19937_64& random) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (int half = 0; half < 2; ++half) {
    uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) id += kHex[bits & 15];
  }
  return id;
}

// Both sides give the same rows: "plmid: ID" for psql's row "ID", "plmid:
// QORPLMID_Null" for an empty one, and qortyx's result line last.
bool SameRows(const std::string& oursOut, const std::string& theirsOut, std::string& why) {
  return QORBenchSameCompletionRows(oursOut, theirsOut, kCompletionIds, why);
}

void MeasureCompletion(const std::string& templateDb) {
  std::string db = FreshDatabase(templateDb);
  if (db.empty()) return;
  // The store: 100,000 objects, web and package imports, loaded with COPY.
  std::mt19937_64 random(20270311);
  std::vector<std::string> stored;
  std::string rows;
  for (int i = 0; i < kCompletionIds; ++i) {
    stored.push_back(Id(random));
    rows += stored.back() + "\t" + (i % 3 ? "Component" : "Product") + "\tPart " +
            std::to_string(i) + "\t" + (i % 2 ? "web" : "package") + "\n";
  }
  std::string rowsFile = g.dir + "/objects.copy";
  QORBenchWriteText(rowsFile, rows);
  if (QORBenchRun(Psql(db, {"-c", "COPY plm_objects (physical_id, type, name, origin) FROM STDIN"}),
                  "/dev/null", rowsFile)
          .status != 0)
    return Fail("cannot fill the completion's store");
  g.server->Sql(db, "VACUUM ANALYZE plm_objects");
  // The identifiers asked for, in a random order, nine in ten stored: one a
  // line for qortyx; for psql, one array whose order the rows keep.
  std::shuffle(stored.begin(), stored.end(), random);
  std::vector<std::string> ids(stored.begin(),
                               stored.begin() + kCompletionIds - kCompletionIds / 10);
  while (static_cast<int>(ids.size()) < kCompletionIds) ids.push_back(Id(random));
  std::shuffle(ids.begin(), ids.end(), random);
  std::string lines, array;
  for (const std::string& id : ids) {
    lines += id + "\n";
    array += (array.empty() ? "" : ",") + id;
  }
  std::string idsFile = g.dir + "/ids.txt", queryFile = g.dir + "/query.sql";
  QORBenchWriteText(idsFile, lines);
  QORBenchWriteText(queryFile,
            "SELECT o.physical_id FROM unnest('{" + array +
                "}'::text[]) WITH ORDINALITY AS ids(id, n) LEFT JOIN plm_objects o"
                " ON o.physical_id = ids.id AND o.origin IN ('web', 'package') ORDER BY ids.n;\n");
  std::string store = g.server->Store(db);
  setenv("QOR_PLM_STORE", store.c_str(), 1);
  std::vector<std::string> ours = {std::string(kBinDir) + "/qortyx", "complete", "-"};
  std::vector<std::string> theirs = Psql(db, {"-A", "-t", "-f", queryFile});
  // qortyx names the identifiers that it did not find on its standard error.
  std::string oursOut = g.dir + "/complete.out", oursErr = g.dir + "/complete.err";
  std::string theirsOut = g.dir + "/query.out", why;
  if (QORBenchRun(ours, oursOut, idsFile, oursErr).status != 0 ||
      QORBenchRun(theirs, theirsOut).status != 0) {
    unsetenv("QOR_PLM_STORE");
    return Fail("completion: a program failed: " + QORBenchReadText(oursOut));
  }
  if (!SameRows(oursOut, theirsOut, why)) {
    unsetenv("QOR_PLM_STORE");
    return Fail("completion: the outputs differ: " + why);
  }
  std::vector<double> oursTimes, theirsTimes;
  int rounds = 2 * g.rounds + 2;
  for (int round = 0; round < rounds && !g.failed; ++round) {
    RunInTurn(round, {[&] {
                        QORBenchChild c = QORBenchRun(ours, "/dev/null", idsFile, oursErr);
                        if (c.status != 0) return Fail("qortyx complete failed");
                        oursTimes.push_back(c.seconds);
                      },
                      [&] {
                        QORBenchChild c = QORBenchRun(theirs);
                        if (c.status != 0) return Fail("psql's query failed");
                        theirsTimes.push_back(c.seconds);
                      }});
  }
  unsetenv("QOR_PLM_STORE");
  if (g.failed) return;
  QORBenchPrintRatio(("completion, " + Thousands(kCompletionIds) + " ids, PostgreSQL").c_str(),
                     "qortyx complete -", QORBenchMedian(oursTimes), "psql query",
                     QORBenchMedian(theirsTimes), 2.0);
  DropDatabase(db);
}

// PostgreSQL's defaults for durability, as a team's server keeps them, and
// room for the import's tables and indexes in shared buffers.
bool ServeLikeATeamsServer() {
  for (const char* setting : {"fsync = on", "synchronous_commit = on", "full_page_writes = on",
                              "shared_buffers = '128MB'"})
    if (!g.server->Sql("postgres", std::string("ALTER SYSTEM SET ") + setting)) return false;
  return g.server->Restart();
}

}  // namespace

int main() {
  if (access(kPsql, X_OK) != 0) {
    fprintf(stderr, "bench_store_postgres: %s is missing (./run bench installs postgresql)\n",
            kPsql);
    return 1;
  }
  if (const char* rounds = getenv("QOR_BENCH_ROUNDS")) g.rounds = std::max(1, atoi(rounds));
  std::string dir = std::filesystem::temp_directory_path() / "qortyx-bench-pg.XXXXXX";
  if (!mkdtemp(&dir[0])) return 1;
  g.dir = dir;
  // The programs' home: a store on a server keeps its services' runs there.
  std::filesystem::create_directories(g.dir + "/home");
  setenv("QOR_HOME", (g.dir + "/home").c_str(), 1);
  g.server.reset(new QORPostgresServer);
  std::string templateDb = "bench_template", emptySqlite = g.dir + "/empty.db";
  if (!g.server->Running()) {
    Fail("the PostgreSQL server did not start: " + g.server->Error());
  } else if (!ServeLikeATeamsServer()) {
    Fail("cannot set the server up: " + g.server->Error());
  } else if (!g.server->Sql("postgres", "CREATE DATABASE " + templateDb)) {
    Fail("cannot make the template database: " + g.server->Error());
  } else {
    // The schema of each engine, made once: every measure starts from it.
    std::string error;
    for (const std::string& name : {g.server->Store(templateDb), emptySqlite}) {
      std::unique_ptr<QORPLMStore> store;
      if (FAILED(QORPLMStore::Open(name, store, &error)))
        Fail("cannot make the empty store " + QORPLMStore::ShownName(name) + ": " + error);
    }
  }
  // A measure that fails leaves the others to run.
  struct Measure {
    const char* name;
    std::function<void()> run;
  };
  const Measure measures[] = {
      {"package", [&] { MeasurePackageImport(templateDb, emptySqlite); }},
      {"web", [&] { MeasureWebImports(templateDb); }},
      {"completion", [&] { MeasureCompletion(templateDb); }},
  };
  const char* only = getenv("QOR_BENCH_ONLY");
  bool ready = !g.failed, failed = g.failed;
  for (const Measure& measure : measures) {
    if (!ready) break;
    if (only && *only && std::string(only) != measure.name) continue;
    g.failed = false;
    measure.run();
    failed = failed || g.failed;
  }
  fflush(stdout);
  g.server.reset();
  std::error_code ec;
  std::filesystem::remove_all(g.dir, ec);
  return failed ? 1 : 0;
}
