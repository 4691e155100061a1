// Each program loads only what it uses: qortyx starts with the library, the
// platform and the C++ runtime, and each command loads the services'
// libraries (libcurl, libxml2, SQLite or libpq, OpenCASCADE) when it first
// uses them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QORClosedPort.h"
#include "QORTestSupport.h"
#include "store/QORPLMStore.h"

namespace {

// The services' libraries, by the start of their file names.
const char kCurl[] = "libcurl.so";
const char kXml[] = "libxml2.so";
const char kSqlite[] = "libsqlite3.so";
const char kPq[] = "libpq.so";
const char kOpenCascade[] = "libTKernel.so";
const char kExchange[] = "libQORPlatformExchange.so";
const char* const kServiceLibraries[] = {kCurl, kXml, kSqlite, kPq, kOpenCascade, kExchange};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool Loaded(const std::vector<std::string>& files, const char* library) {
  for (const std::string& f : files)
    if (BaseName(f).rfind(library, 0) == 0) return true;
  return false;
}

// The files that qortyx loaded, as the dynamic loader reported them
// (LD_DEBUG=files, one report per process: the batch server's is left out).
std::vector<std::string> FilesLoadedBy(const QORTempDir& dir, const std::string& qortyx) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.path().c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("ld.", 0) != 0) continue;
    std::string report = QORReadFile(dir.File(name));
    if (report.find("needed by " + qortyx + " ") == std::string::npos) continue;
    size_t at = 0;
    while ((at = report.find("file=", at)) != std::string::npos) {
      at += 5;
      files.push_back(report.substr(at, report.find_first_of(" \n", at) - at));
    }
  }
  closedir(d);
  return files;
}

TEST(QORCommandLoads, EachCommandLoadsTheLibrariesOfTheServicesItUses) {
  QORTempDir dir;
  QORScopedEnv home("QOR_HOME", dir.File("home").c_str());
  QORScopedEnv store("QOR_PLM_STORE", dir.File("home/plm.db").c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", "Tester.Loading Works.Common Space");
  QORScopedEnv connect("QOR_HTTP_CONNECT_TIMEOUT", "10");
  QORScopedEnv stall("QOR_HTTP_TIMEOUT", "10");
  std::string part =
      dir.Write("parts/washer.QORPart", QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
  std::string url = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  std::string manifest = QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<const char*> loads;  // the others of kServiceLibraries are not loaded
    const char* store = nullptr;     // QOR_PLM_STORE, when not the file under QOR_HOME
  };
  const Case kCases[] = {
      {"help", {"--help"}, {}},
      {"file lookup", {"find-file", dir.File("parts"), ".QORPart"}, {}},
      {"visualization", {"hvl", part}, {kExchange, kOpenCascade}},
      {"identifier completion", {"complete", "5C0FFEE15C0FFEE15C0FFEE15C0FFEE1"}, {kSqlite}},
      {"opening", {"open", "--mode", "1", "5C0FFEE15C0FFEE15C0FFEE15C0FFEE1"}, {kSqlite}},
      {"web lookup", {"-Url", url, "find", "--import-id", "WASHER-M8"}, {kCurl}},
      {"root identification", {"root", manifest}, {kXml, kSqlite}},
      {"listing of a store on a database server",
       {"list"},
       {kPq},
       "host=/nonexistent/socket-folder dbname=plm"},
  };
  std::string qortyx = QORBinaryDir() + "/qortyx";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir reports;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), qortyx);
    QORProgramResult run;
    {
      QORScopedEnv server("QOR_PLM_STORE", c.store ? c.store : dir.File("home/plm.db").c_str());
      QORScopedEnv debug("LD_DEBUG", "files");
      QORScopedEnv output("LD_DEBUG_OUTPUT", reports.File("ld").c_str());
      run = QORRunProgram(args);
    }
    EXPECT_NE(-1, run.exitStatus) << run.err;
    std::vector<std::string> files = FilesLoadedBy(reports, qortyx);
    ASSERT_FALSE(files.empty());
    for (const char* library : kServiceLibraries) {
      bool expected = false;
      for (const char* l : c.loads) expected = expected || l == library;
      EXPECT_EQ(expected, Loaded(files, library)) << library << "\n" << run.out << run.err;
    }
  }
}

// A service library that is there but cannot be loaded (here a damaged file
// found first on LD_LIBRARY_PATH, under the name the platform loads) fails
// the call that needs it, with the reason; the program goes on to its end
// instead of being ended by the loader.
TEST(QORCommandLoads, AServiceWhoseLibraryCannotBeLoadedFailsItsCallWithTheReason) {
  QORTempDir dir;
  QORScopedEnv home("QOR_HOME", dir.File("home").c_str());
  QORScopedEnv store("QOR_PLM_STORE", dir.File("home/plm.db").c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", "Tester.Loading Works.Common Space");
  std::string url = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  std::string manifest = QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml";
  {
    std::unique_ptr<QORPLMStore> made;  // an empty store, for the listing to open
    ASSERT_EQ(S_OK, QORPLMStore::Open(dir.File("home/plm.db"), made));
  }
  struct Case {
    const char* label;
    const char* soname;  // as Debian 12 names it
    std::vector<std::string> args;
    const char* result;
    const char* failure;          // qortyx's failure line, up to the damaged file's path
    const char* store = nullptr;  // QOR_PLM_STORE, when not the file under QOR_HOME
  };
  const Case kCases[] = {
      {"web lookup without libcurl",
       "libcurl.so.4",
       {"-Url", url, "find", "--import-id", "WASHER-M8"},
       "result: 0x80004005",
       "qortyx: find failed (E_FAIL): the HTTP client cannot load libcurl: "},
      {"store listing without SQLite",
       "libsqlite3.so.0",
       {"list"},
       "result: 0x807D0001",
       "qortyx: list failed (QOR_E_STORE): cannot open the store: the PLM store cannot load "
       "SQLite: "},
      {"manifest reading without libxml2",
       "libxml2.so.2",
       {"root", manifest},
       "result: 0x80004005",
       "qortyx: root failed (E_FAIL): the XML services cannot load libxml2: "},
      {"listing of a store on a database server without libpq",
       "libpq.so.5",
       {"list"},
       "result: 0x807D0001",
       "qortyx: list failed (QOR_E_STORE): cannot open the store: the PLM store on PostgreSQL "
       "cannot load libpq: ",
       "host=/nonexistent/socket-folder dbname=plm"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir libraries;
    std::string damaged = libraries.Write(c.soname, "not a shared library\n");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), QORBinaryDir() + "/qortyx");
    QORProgramResult run;
    {
      QORScopedEnv server("QOR_PLM_STORE", c.store ? c.store : dir.File("home/plm.db").c_str());
      QORScopedEnv path("LD_LIBRARY_PATH", libraries.path().c_str());
      run = QORRunProgram(args);
    }
    EXPECT_EQ(1, run.exitStatus) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find(std::string(c.result) + "\n")) << run.out;
    EXPECT_NE(std::string::npos, run.err.find(c.failure + damaged + ": ")) << run.err;
  }
}

TEST(QORCommandLoads, QortyxStartsWithNoServiceLibrary) {
  QORProgramResult ldd = QORRunProgram({"/usr/bin/ldd", QORBinaryDir() + "/qortyx"});
  ASSERT_EQ(0, ldd.exitStatus) << ldd.err;
  for (const char* library : kServiceLibraries) EXPECT_EQ(std::string::npos, ldd.out.find(library));
  for (const char* library : {"libssl", "libcrypto", "libicu", "libtbb"})
    EXPECT_EQ(std::string::npos, ldd.out.find(library)) << ldd.out;
  EXPECT_NE(std::string::npos, ldd.out.find("libQORTyx.so.1")) << ldd.out;
}

}  // namespace
