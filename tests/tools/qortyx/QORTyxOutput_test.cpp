// The common mistakes of a new user: each failure keeps its result line, exits
// with the status of its kind, and standard error names its cause in one line
// that says what to do; a success that found nothing says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"
#include "QORTestCertificates.h"
#include "QORTestSupport.h"
#include "store/QORPLMStore.h"
#include "system/QORSystem.h"

namespace {

// Role, organization and space joined by dots, the form that the "no security context" reason
// spells out. The last part comes back as 'Common Space' in the reason of the lookup that finds
// nothing, so the two change together.
const char kContext[] = "PartCurator.Kestrel Works.Common Space";

// A part folder the way a supplier delivers it.
struct PartFolder {
  // The files sit in a subfolder, parts, so that a test can take the write permission from that
  // folder alone. Their contents are little more than opening lines: the visualization is just the
  // four bytes "glTF".
  PartFolder() {
    part = dir.Write("parts/washer.QORPart", "DBRep_DrawableShape\n");
    hvl = dir.Write("parts/washer.hvl", "glTF");
    step = dir.Write("parts/washer.stp", "ISO-10303-21;\n");
    metadata = dir.Write("parts/washer_timestamp.csv", "part,stamp\nwasher,2026-11-02T08:15:00\n");
  }
  // The command name comes first in the list, so a caller can insert server arguments at the
  // front. An empty metadataFile stands for the folder's own CSV file; another path replaces that
  // one argument and leaves the rest valid, so a case has one cause of failure.
  std::vector<std::string> ImportWeb(const std::string& importId,
                                     const std::string& metadataFile = "") const {
    return {"import-web", "--import-id", importId,
            "--title",    "Washer",      "--description",
            "A8",         "--part",      part,
            "--hvl",      hvl,           "--step",
            step,         "--metadata",  metadataFile.empty() ? metadata : metadataFile};
  }
  QORTempDir dir;
  std::string part, hvl, step, metadata;
};

// Where the library finds CertUtil.
std::string CertUtilPath() { return QORFindPlatformExecutable("QOR_CERTUTIL", "CertUtil"); }

// The C strings are borrowed, not copied. A case may point into a temporary std::string when it is
// written inside the call to ExpectReasons, since such temporaries live until the end of that full
// expression; a Mistake kept in a variable needs a named string behind it.
struct Mistake {
  const char* label;
  std::vector<std::string> args;  // after the qortyx program
  const char* result;             // the result line, as before
  const char* reason;             // the line on standard error, HOST for 127.0.0.1:PORT
  // The status tells kinds apart that share a result: 0x80004005 comes with 1 for a missing server
  // argument, 4 for a refused connection or a timeout and 5 for a failed TLS handshake.
  int status;                     // the exit status
  // Last and with a default, so that the cases can leave it out of their braces.
  bool withoutOverride = false;   // without root's power to pass over file permissions
};

// Runs qortyx; when asked and running as root, without the capabilities that
// let root write into read-only folders (through setpriv). It stays root, so
// it still reaches a build tree that only root may enter (one under /root).
QORProgramResult Run(const Mistake& m) {
  std::vector<std::string> argv = {QORBinaryDir() + "/qortyx"};
  // Root passes over the mode bits of a folder, so a 0555 folder would not stop it. Both sets must
  // lose the capabilities: when root executes a program, the kernel grants it what is in the
  // inheritable set or in the bounding set. Another user is held by the mode bits already and
  // needs no setpriv.
  if (m.withoutOverride && geteuid() == 0)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                               "--bounding-set=-dac_override,-dac_read_search"});
  argv.insert(argv.end(), m.args.begin(), m.args.end());
  return QORRunProgram(argv);
}

// The checks are EXPECT, not ASSERT, so one failing case does not hide the next ones, and control
// returns to the caller, which may still have a process to end or a folder mode to restore.
void ExpectReasons(const std::vector<Mistake>& mistakes) {
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.label);
    QORProgramResult r = Run(m);
    EXPECT_EQ(m.status, r.exitStatus) << r.out << r.err;
    // The line feed put in front lets the result line match when it is the first line of the
    // output too, and makes the match cover a whole line. Other lines may stand before or after
    // it.
    EXPECT_NE(std::string::npos, ("\n" + r.out).find(std::string("\n") + m.result + "\n")) << r.out;
    // The service's port differs between runs, so address and port together become HOST. An
    // address without a port, as in the ftp case, is left as it is and appears literally in the
    // expected reason.
    std::string err = std::regex_replace(r.err, std::regex("127\\.0\\.0\\.1:[0-9]+"), "HOST");
    // Standard error is compared as a whole: a second line or a stray warning fails the case.
    EXPECT_EQ(std::string(m.reason) + "\n", err);
  }
}

class QortyxReasons : public ::testing::Test {
 protected:
  QortyxReasons() : context("QOR_SECURITY_CONTEXT", kContext) {}
  std::string Host() const { return service.Url(); }
  QORStorageServiceFixture service;
  PartFolder files;
  // Cleared, because a server named in the caller's environment would satisfy the "no server
  // given" case.
  QORScopedEnv launcher{"WendraUrl", nullptr};
  QORScopedEnv context;
  // Keeps the wait for the silent server short; the "0.5 s" in the expected timeout reason is this
  // value.
  QORScopedEnv timeout{"QOR_HTTP_TIMEOUT", "0.5"};
};

TEST_F(QortyxReasons, WebImportMistakes) {
  ASSERT_TRUE(service.Started()) << service.Error();
  // This second service hangs on the import path alone. The environment list before it is still
  // answered, which is why the expected timeout names the import URL.
  QORStorageServiceFixture silent({"--hang", "/resources/xcadwq/import/v1"});
  ASSERT_TRUE(silent.Started()) << silent.Error();
  // Takes the arguments by value and puts the server in front of the command name, leaving the
  // caller's list unchanged.
  auto withServer = [&](const std::string& url, std::vector<std::string> args) {
    args.insert(args.begin(), {"-WendraUrl", url});
    return args;
  };
  // Imported once, so that the second import of the same identifier is refused.
  QORProgramResult first = QORRunProgram([&] {
    std::vector<std::string> a = withServer(Host(), files.ImportWeb("ORV-WASHER-A8"));
    a.insert(a.begin(), QORBinaryDir() + "/qortyx");
    return a;
  }());
  // The conflict case below depends on this import, so the test stops here if it fails.
  ASSERT_EQ(0, first.exitStatus) << first.out << first.err;

  std::string missing = files.dir.File("parts/washer_missing.csv");
  // A file that is there, named in Latin-1.
  std::string latin1 = files.dir.Write("parts/washer_\xE9t\xE9.csv", QORReadFile(files.metadata));
  // Swaps the scheme and keeps host and port: in an http URL "://" starts at index 4, and 3 more
  // skips to index 7, where the host begins.
  std::string https = "https://" + Host().substr(Host().find("://") + 3);
  // The strings built with + and passed as c_str() stay alive until ExpectReasons returns, as the
  // whole list is part of this one expression.
  ExpectReasons({
      {"no server given", files.ImportWeb("ORV-1"), "result: 0x80004005",
       "qortyx: import-web failed (E_FAIL): no server given: pass -WendraUrl URL (the launcher) "
       "or -Url URL (the server), or set WendraUrl",
       1},
      {"a refused connection", withServer("http://127.0.0.1:9", files.ImportWeb("ORV-1")),
       "result: 0x80004005",
       "qortyx: import-web failed (E_FAIL): cannot connect to http://HOST/environment/list: "
       "Connection refused",
       4},
      {"a wrong URL path", withServer(Host() + "/launcher", files.ImportWeb("ORV-1")),
       "result: 0x80004005",
       "qortyx: import-web failed (E_FAIL): GET http://HOST/launcher/environment/list answered "
       "404 Not Found: no such resource",
       1},
      {"an ftp URL", withServer("ftp://127.0.0.1/", files.ImportWeb("ORV-1")), "result: 0x80004005",
       "qortyx: import-web failed (E_FAIL): not an http or https URL: "
       "ftp://127.0.0.1//environment/list (Protocol \"ftp\" not supported or disabled in libcurl)",
       1},
      {"https to a service that speaks http", withServer(https, files.ImportWeb("ORV-1")),
       "result: 0x80004005",
       "qortyx: import-web failed (E_FAIL): TLS with https://HOST/environment/list failed: the "
       "server answers without TLS (plain HTTP): use an http:// URL for it",
       5},
      {"a server that never answers", withServer(silent.Url(), files.ImportWeb("ORV-1")),
       "result: 0x80004005",
       "qortyx: import-web failed (E_FAIL): http://HOST/resources/xcadwq/import/v1 timed out: no "
       "byte moved for 0.5 s",
       4},
      {"an identifier imported before", withServer(Host(), files.ImportWeb("ORV-WASHER-A8")),
       "result: 0x80004005",
       "qortyx: import-web failed (E_FAIL): POST http://HOST/resources/xcadwq/import/v1 answered "
       "409 Conflict: an object was already imported under importid 'ORV-WASHER-A8'",
       1},
      {"a missing metadata file", withServer(Host(), files.ImportWeb("ORV-2", missing)),
       "result: 0x80070002",
       ("qortyx: import-web failed (E_FILE_NOT_FOUND): cannot read " + missing +
        ": No such file or directory")
           .c_str(),
       3},
      {"a metadata file whose name is not UTF-8",
       withServer(Host(), files.ImportWeb("ORV-3", latin1)), "result: 0x80070057",
       ("qortyx: import-web failed (E_INVALIDARG): the argument '" + files.dir.File("parts/") +
        "washer_\\xE9t\\xE9.csv' is not UTF-8 text: the platform takes file names, as every "
        "text, in Unicode and cannot name that one (rename the file)")
           .c_str(),
       1},
  });
}

// A certificate signed by a company's own authority, which the system does
// not trust: the reason names the setting that trusts it.
TEST(QortyxTlsReasons, AnUntrustedCertificateNamesTheSetting) {
  QORTempDir dir;
  QORTestAuthority authority("Kestrel Works Demo Authority");
  // Issued for the very address the client connects to, so that the unknown authority is what
  // remains to refuse.
  QORTestCertificate server = authority.Issue("IP:127.0.0.1");
  QORStorageServiceFixture service({"--tls-cert", dir.Write("server.pem", server.certificatePem),
                                    "--tls-key", dir.Write("server.key", server.keyPem)});
  ASSERT_TRUE(service.Started()) << service.Error();
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  // A bundle set in the caller's environment could change the outcome, so the variable is cleared.
  QORScopedEnv bundle("QOR_HTTP_CA_BUNDLE", nullptr);
  // With -Url the command addresses the server, not the launcher, hence the longer path to the
  // environment list in the reason below.
  QORProgramResult r = QORRunQortyx({"-Url", service.Url(), "find", "--import-id", "ORV-1"});
  EXPECT_EQ(5, r.exitStatus);
  EXPECT_EQ("result: 0x80004005\n", r.out);
  std::string err = std::regex_replace(r.err, std::regex("127\\.0\\.0\\.1:[0-9]+"), "HOST");
  // Position 0 means that the output starts with this text. The expectation ends at an opening
  // parenthesis, so the detail that follows is not compared.
  EXPECT_EQ(0u, err.find("qortyx: find failed (E_FAIL): TLS with "
                         "https://HOST/resources/AppsMngt/environment/list refused: the server's "
                         "certificate is not signed by the system's authorities; to trust the "
                         "authority that signed it, set QOR_HTTP_CA_BUNDLE to a PEM file of its "
                         "certificate ("))
      << err;
}

// Successes that found nothing, or less than asked: the exit status stays 0
// and standard error says so, naming where the command looked.
TEST_F(QortyxReasons, LookupsThatFindNothingSaySo) {
  ASSERT_TRUE(service.Started()) << service.Error();
  // The command and the service are pointed at the same store file.
  QORScopedEnv store("QOR_PLM_STORE", service.StorePath().c_str());
  const std::string known = "0123456789ABCDEF0123456789ABCDEF";
  {
    // The inner block closes this connection before the commands run on the same file.
    std::unique_ptr<QORPLMStore> opened;
    ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), opened));
    ASSERT_HR(S_OK, opened->Exec("INSERT INTO plm_objects (physical_id, type, name, origin) VALUES"
                                 " ('0123456789ABCDEF0123456789ABCDEF', 'Component', 'Washer',"
                                 " 'web')"));
  }
  // In the last case five identifiers are given and one is in the store, so "4 of 5" are reported;
  // the first three missing ones are named in the order given, and the dots stand for A4.
  ExpectReasons({
      {"a lookup in a space that holds nothing of the name",
       {"-Url", Host(), "find", "--import-id", "ORV-NOT-HERE"},
       "result: 0x00000000",
       "qortyx: find: no object was imported under 'ORV-NOT-HERE' in the space 'Common Space' of "
       "http://HOST (QOR_SECURITY_CONTEXT gives the space)",
       0},
      {"a completion of what is no identifier",
       {"complete", "not-an-id"},
       "result: 0x00000000",
       ("qortyx: complete: the identifier names no object in the store " +
        QORPLMStore::ShownName(service.StorePath()) + ": 'not-an-id'")
           .c_str(),
       0},
      {"a completion that finds some of them",
       {"complete", "A1", known, "A2", "A3", "A4"},
       "result: 0x00000000",
       ("qortyx: complete: 4 of 5 identifiers name no object in the store " +
        QORPLMStore::ShownName(service.StorePath()) + ": 'A1', 'A2', 'A3', ...")
           .c_str(),
       0},
  });
}

// The store held by another program: the write's reason names it (its
// process id, which the system's lock table tells) and what to do.
TEST(QortyxStoreReasons, ALockedStoreSaysWhoHoldsIt) {
  QORTempDir home;
  std::string path = home.File("plm.db");
  QORScopedEnv storePath("QOR_PLM_STORE", path.c_str());
  QORScopedEnv wait("QOR_PLM_BUSY_TIMEOUT", "0.1");
  // This run makes the store with its tables; the holder's UPDATE below needs plm_objects to
  // exist.
  ASSERT_EQ(0, QORRunQortyx({"complete", "A1"}).exitStatus) << "the store is made";
  // A holder in a process of its own: SQLite in exclusive locking mode
  // keeps a write lock on the store's file while its transaction is open.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  // The child opens the store itself after the fork, because an SQLite connection must not be
  // carried across one.
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    std::unique_ptr<QORPLMStore> store;
    if (FAILED(QORPLMStore::Open(path, store)) ||
        FAILED(store->Exec("PRAGMA locking_mode=EXCLUSIVE")) ||
        FAILED(store->Exec("BEGIN EXCLUSIVE")) ||
        FAILED(store->Exec("UPDATE plm_objects SET name = name")))
      _exit(1);
    (void)!write(ready[1], "x", 1);
    // Keeps the transaction, and with it the lock, open until the parent kills the process.
    pause();
    _exit(0);
  }
  // Without this the parent would hold a write end itself, and its read would block forever if the
  // child left early. With it closed, the read returns 0 and the assertion reports the failure.
  close(ready[1]);
  char byte;
  ASSERT_EQ(1, read(ready[0], &byte, 1)) << "the holder locked the store";
  close(ready[0]);
  // The forked child has the same command name as this test, so /proc/self/comm read here gives
  // the holder's name; the substr drops its closing line feed.
  ExpectReasons({
      {"a store that stays locked",
       {"list"},
       "result: 0x807D0002",
       ("qortyx: list failed (QOR_E_STORE_BUSY): cannot open the store: " + path +
        ": database is locked, held by process " + std::to_string(holder) + " (" +
        QORReadFile("/proc/self/comm").substr(0, QORReadFile("/proc/self/comm").size() - 1) +
        "); try again once it is done, or let writes wait longer with QOR_PLM_BUSY_TIMEOUT "
        "(seconds)")
           .c_str(),
       6},
  });
  // The kernel drops the file locks of a killed process, and waitpid reaps it so that no zombie
  // stays behind.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST_F(QortyxReasons, WebImportSettingsAndFolders) {
  ASSERT_TRUE(service.Started()) << service.Error();
  std::vector<std::string> import = files.ImportWeb("ORV-3");
  import.insert(import.begin(), {"-WendraUrl", Host()});
  std::string outputFile = files.part + "_out";
  {
    // The block ends the override, so the cases after it run with the fixture's context again and
    // get as far as their own cause.
    QORScopedEnv noContext("QOR_SECURITY_CONTEXT", nullptr);
    ExpectReasons({{"no security context", import, "result: 0x80004005",
                    "qortyx: import-web failed (E_FAIL): no security context: "
                    "QOR_SECURITY_CONTEXT is not set (ROLE.ORGANIZATION.SPACE)",
                    1}});
  }
  {
    QORScopedEnv noTool("QOR_CERTUTIL", "/opt/kestrel/no-such/CertUtil");
    ExpectReasons({{"CertUtil missing", import, "result: 0x80004005",
                    "qortyx: import-web failed (E_FAIL): cannot start "
                    "/opt/kestrel/no-such/CertUtil: No such file or directory",
                    1}});
  }
  // A folder the user may read but not write: the fingerprint files cannot
  // be made beside the parts.
  for (const std::string& f : {files.part, files.hvl, files.step}) unlink((f + "_out").c_str());
  // Read and search stay allowed, creating entries does not. Leftover _out files had to go first:
  // opening an existing file for writing depends on the file's mode, not the folder's.
  chmod((files.dir.path() + "/parts").c_str(), 0555);
  // The reason is filled in below since it holds paths known at run time; the final true asks Run
  // to give up root's override.
  Mistake readOnly{
      "a read-only folder for the NAME_out files", import, "result: 0x80004005", nullptr, 1, true};
  std::string reason = "qortyx: import-web failed (E_FAIL): cannot create " + outputFile +
                       ", the output of " + CertUtilPath() + ": Permission denied";
  readOnly.reason = reason.c_str();
  ExpectReasons({readOnly});
  // Restored because files cannot be deleted from a folder without write permission.
  chmod((files.dir.path() + "/parts").c_str(), 0755);
}

TEST(QortyxPackageReasons, ManifestAndRoot) {
  QORTempDir home;
  QORScopedEnv qorHome("QOR_HOME", home.path().c_str());
  QORScopedEnv store("QOR_PLM_STORE", nullptr);
  std::string cut = home.Write("pkg/cut.kvdx.xml",
                               "<?xml version=\"1.0\"?>\n<Package>\n  <Root id=\"r1\"\n"
                               "    name=\"Hinge\">\n");
  std::string sample = QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml";
  // The missing root exits with 3, though its result 0x80070057 came with 1 for the file name that
  // is not UTF-8: the result alone does not fix the status.
  ExpectReasons({
      {"a manifest that is not well-formed",
       {"import-package", cut},
       "result: 0x807C0001",
       ("qortyx: import-package failed (QOR_E_XML_PARSE): " + cut +
        ":5:1: Premature end of data in tag Root line 3")
           .c_str(),
       1},
      {"a root that was never imported",
       {"root", sample},
       "result: 0x80070057",
       "qortyx: root failed (E_INVALIDARG): no object is mapped to the external identifier "
       "'ORV-ASM-BJ-M8-0001': no package that holds it has been imported into this store",
       3},
  });
}

TEST(QortyxStoreReasons, OpeningFromAStoreThatIsNoDatabase) {
  QORTempDir home;
  std::string store = home.Write("plm.db", "a text file, not a store\n");
  QORScopedEnv storePath("QOR_PLM_STORE", store.c_str());
  // The identifier has the form of a real one, 32 hexadecimal digits, so the failure comes from
  // the store file.
  ExpectReasons({
      {"the completion before the open cannot read the store",
       {"open", "--mode", "1", "0123456789ABCDEF0123456789ABCDEF"},
       "result: 0x80004005",
       ("qortyx: open failed (E_FAIL): store " + store + ": file is not a database").c_str(),
       1},
  });
}

}  // namespace
