// A team on one store, on three machines simulated by network namespaces:
// the host "store" runs PostgreSQL and qor-storage-service on its address,
// and the client hosts "a" and "b" each have their own QOR_HOME, name the
// store by its URL and reach the service with the key handed to them in a
// credentials file. Nothing but the network joins the hosts: the test's own
// process reaches PostgreSQL over its socket only to set roles up and to
// look at what the clients left.
//
// Skipped where the machine lets no test make network namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QORPostgresServer.h"
#include "QORStorageServiceFixture.h"
#include "QORTestNetwork.h"
#include "QORTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kPrefix[] = "qortyx-machines";
const char kDatabase[] = "plm";
const char kContext[] = "PartCurator.Kestrel Works.Common Space";
// Seconds the clients give the database server to answer, so that a cut
// network shows within the test's time.
const char kNetworkSeconds[] = "2";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of the first "key: value" line of "out", "" when there is none.
std::string Value(const std::string& out, const std::string& key) {
  std::string start = key + ": ";
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, start.size(), start) == 0)
      return out.substr(at + start.size(), end - at - start.size());
    at = end + 1;
  }
  return std::string();
}

std::string RandomSecret() {
  std::random_device device;
  std::string text;
  const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) text += digits[device() % 16];
  return text;
}

std::string WritePrivate(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), 0600);
  return path;
}

// A package of one product holding "count" components, each through an
// instance: 2 * count + 1 objects.
std::string WriteFramePackage(const std::string& path, const std::string& id, int count) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Package format=\"KVDX\" version=\"1\" rootRefs=\"ref-frame\">\n"
      "  <Reference id=\"ref-frame\" type=\"Product\" name=\"Frame " +
      id +
      "\">\n"
      "    <UniqueID External=\"" +
      id + "\"/>\n";
  for (int i = 1; i <= count; ++i)
    xml += "    <Instance id=\"inst-" + std::to_string(i) + "\" name=\"Strut." + std::to_string(i) +
           "\" ref=\"ref-" + std::to_string(i) + "\"/>\n";
  xml += "  </Reference>\n";
  for (int i = 1; i <= count; ++i)
    xml += "  <Reference id=\"ref-" + std::to_string(i) + "\" type=\"Component\" name=\"Strut " +
           std::to_string(i) + "\">\n    <UniqueID External=\"" + id + "-S" + std::to_string(i) +
           "\"/>\n  </Reference>\n";
  xml += "</Package>\n";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << xml;
  return path;
}

// One client host: its own QOR_HOME with the password file and the
// credentials file that its user was handed, and qortyx run there.
struct Client {
  std::string host;
  std::string home;
  std::vector<std::string> env;

  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {QORBinaryDir() + "/qortyx", "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

class SeveralMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    _net.reset(new QORTestNetwork(kPrefix, {"store", "a", "b"}));
    if (!_net->Unavailable().empty()) GTEST_SKIP() << _net->Unavailable();
    ASSERT_TRUE(_net->Ready()) << _net->Error();
    _storeAddress = _net->Address("store");
    StartDatabase();
    ASSERT_FALSE(HasFatalFailure());
    StartService();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* host : {"a", "b"}) {
      ASSERT_TRUE(_net->WaitForPort(host, _storeAddress, _server->Port(), 10))
          << host << " cannot reach the database server";
      ASSERT_TRUE(_net->WaitForPort(host, _storeAddress, _service->Port(), 10))
          << host << " cannot reach the service";
      _clients[host] = MakeClient(host);
    }
  }

  void TearDown() override {
    if (HasFailure() && _service)
      fprintf(stderr, "the service's log:\n%s\n", _service->Log().c_str());
  }

  // PostgreSQL on the store host, with the roles of docs/store.md: the
  // service's role owns the tables (the simpler set-up), the clients' role
  // reads and writes the objects only. Passwords go into the server through
  // a file, and out to each host in its password file.
  void StartDatabase() {
    QORPostgresServer::Settings settings;
    settings.netns = _net->Namespace("store");
    settings.address = _storeAddress;
    settings.clients = "10.77.0.0/24";
    _server.reset(new QORPostgresServer(settings));
    ASSERT_TRUE(_server->Running()) << _server->Error();
    _servicePassword = RandomSecret();
    _clientPassword = RandomSecret();
    ASSERT_TRUE(
        _server->Sql("postgres", "CREATE ROLE qor_service LOGIN; CREATE ROLE qor_client LOGIN"))
        << _server->Error();
    ASSERT_TRUE(_server->Sql("postgres", "CREATE DATABASE plm OWNER qor_service"))
        << _server->Error();
    ASSERT_TRUE(_server->SetPassword("qor_service", _servicePassword)) << _server->Error();
    ASSERT_TRUE(_server->SetPassword("qor_client", _clientPassword)) << _server->Error();
  }

  std::string StoreUrl(const std::string& role) const {
    return "postgresql://" + role + "@" + _storeAddress + ":" + std::to_string(_server->Port()) +
           "/" + kDatabase + "?sslmode=disable";
  }

  std::string PasswordLine(const std::string& role, const std::string& password) const {
    return _storeAddress + ":" + std::to_string(_server->Port()) + ":" + kDatabase + ":" + role +
           ":" + password + "\n";
  }

  // qor-storage-service on the store host's address, on the database; then
  // the clients' grants on the tables that its first start made.
  void StartService() {
    std::string home = _dir.path() + "/store";
    std::string passfile =
        WritePrivate(home + "/pgpass", PasswordLine("qor_service", _servicePassword));
    QORStorageServiceFixture::Launch launch;
    launch.command = _net->On(
        "store",
        {"HOME=" + home, "QOR_HOME=" + home, "PGPASSFILE=" + passfile, "PATH=/usr/bin:/bin"},
        {});  // the fixture adds the service and its arguments
    launch.store = StoreUrl("qor_service");
    launch.files = home + "/storage-files";
    _service.reset(new QORStorageServiceFixture(launch, {"--bind", _storeAddress}));
    ASSERT_TRUE(_service->Started()) << _service->Error();
    ASSERT_TRUE(_server->Sql(
        kDatabase,
        "SET ROLE qor_service;"
        "GRANT SELECT ON qor_schema, plm_objects, plm_object_files, plm_links, mappings "
        "TO qor_client;"
        "GRANT INSERT ON plm_objects, plm_object_files, plm_links, mappings TO qor_client;"
        "GRANT UPDATE ON mappings TO qor_client"))
        << _server->Error();
    HandOverCredential();
  }

  // What the service's user hands a colleague: a copy of the file in which
  // the service keeps its key (its "credentials:" line names it), of which
  // the line of the service's URL is kept here for the test's own requests.
  void HandOverCredential() {
    ASSERT_FALSE(_service->KeyFile().empty()) << "the service named no file of its key";
    _keyFileText = QORReadFile(_service->KeyFile());
    std::string start = _service->Url() + " ";
    size_t at = _keyFileText.find(start);
    ASSERT_NE(std::string::npos, at) << "no line for " << _service->Url() << " in the key file";
    size_t end = _keyFileText.find('\n', at);
    _key = _keyFileText.substr(at + start.size(), end - at - start.size());
  }

  Client MakeClient(const std::string& host) const {
    Client c;
    c.host = host;
    c.home = _dir.path() + "/" + host;
    std::string passfile =
        WritePrivate(c.home + "/pgpass", PasswordLine("qor_client", _clientPassword));
    std::string credentials = WritePrivate(c.home + "/credentials", _keyFileText);
    c.env = {"HOME=" + c.home,
             "QOR_HOME=" + c.home,
             "PATH=/usr/bin:/bin",
             "QOR_PLM_STORE=" + StoreUrl("qor_client"),
             "PGPASSFILE=" + passfile,
             "QOR_HTTP_CREDENTIALS=" + credentials,
             "QOR_SECURITY_CONTEXT=" + std::string(kContext),
             "QOR_PLM_CONNECT_TIMEOUT=" + std::string(kNetworkSeconds),
             "QOR_PLM_NETWORK_TIMEOUT=" + std::string(kNetworkSeconds)};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = getenv(name)) c.env.push_back(std::string(name) + "=" + value);
    return c;
  }

  QORProgramResult Run(const std::string& host, const std::vector<std::string>& args) {
    const Client& c = _clients.at(host);
    return QORRunProgram(_net->On(host, c.env, c.Argv(args)));
  }

  // The sample part's files, copied into the client's folder (fingerprints
  // are written beside them).
  std::vector<std::string> SamplePart(const std::string& host, const std::string& importId,
                                      const std::string& title) {
    std::string folder = _clients.at(host).home + "/part";
    std::filesystem::create_directories(folder);
    for (const char* name : {"bolt.QORPart", "bolt.hvl", "bolt.stp", "bolt_timestamp.csv"})
      std::filesystem::copy_file(QORSourceDir() + "/samples/part/" + name, folder + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    return {"-WendraUrl",
            _service->Url(),
            "import-web",
            "--import-id",
            importId,
            "--title",
            title,
            "--description",
            "ISO 4017, steel 8.8",
            "--part",
            folder + "/bolt.QORPart",
            "--hvl",
            folder + "/bolt.hvl",
            "--step",
            folder + "/bolt.stp",
            "--metadata",
            folder + "/bolt_timestamp.csv"};
  }

  // A package's sample folder, copied into the client's folder.
  std::string SamplePackage(const std::string& host) {
    std::string folder = _clients.at(host).home + "/package";
    std::filesystem::copy(QORSourceDir() + "/samples/package", folder,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    return folder + "/bolt_assembly.kvdx.xml";
  }

  std::string Count(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(_server->Sql(kDatabase, sql, &out)) << _server->Error();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Waits (at most "seconds") until a session from "host" is in the state
  // "condition" (of pg_stat_activity), or "running" is over. True when the
  // session was seen so.
  bool WaitForSession(const std::string& host, const std::string& condition,
                      std::future<QORProgramResult>& running, double seconds) {
    Clock::time_point start = Clock::now();
    std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE client_addr = '" +
                      _net->Address(host) + "' AND " + condition;
    // Another program's session gives no event to wait on: it is looked at
    // until the deadline.
    while (SecondsSince(start) < seconds) {
      if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
      if (Count(sql) != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts a package import of "manifest" from "host" and returns once it
  // is in the middle of its transaction: it has written objects and waits
  // for the mapping rows, which "lock" keeps it from writing.
  std::future<QORProgramResult> ImportCaughtInTheMiddle(
      const std::string& host, const std::string& manifest,
      std::unique_ptr<QORPostgresServer::Session>& lock) {
    lock = _server->Hold(kDatabase, "BEGIN; LOCK TABLE mappings IN SHARE MODE");
    EXPECT_TRUE(lock) << _server->Error();
    std::future<QORProgramResult> running = RunInBackground(host, {"import-package", manifest});
    EXPECT_TRUE(
        WaitForSession(host, "wait_event_type = 'Lock' AND backend_xid IS NOT NULL", running, 60))
        << "the import from " << host << " was not seen waiting in its transaction";
    return running;
  }

  std::future<QORProgramResult> RunInBackground(const std::string& host,
                                                const std::vector<std::string>& args) {
    const Client& c = _clients.at(host);
    std::vector<std::string> argv = _net->On(host, c.env, c.Argv(args));
    return std::async(std::launch::async, [argv] { return QORRunProgram(argv); });
  }

  QORTempDir _dir;
  std::unique_ptr<QORTestNetwork> _net;  // goes last: it ends what is left in it
  std::unique_ptr<QORPostgresServer> _server;
  std::unique_ptr<QORStorageServiceFixture> _service;
  std::string _storeAddress;
  std::string _servicePassword, _clientPassword;
  std::string _keyFileText;  // the service's key file, as handed to the clients
  std::string _key;
  std::map<std::string, Client> _clients;
};

TEST_F(SeveralMachines, TheMainJobAcrossThreeHosts) {
  Clock::time_point start = Clock::now();
  // A web import from a: through the service on the store host.
  QORProgramResult web =
      Run("a", SamplePart("a", "ORV-BOLT-M8X30-7710", "Hexagon head bolt M8x30"));
  ASSERT_EQ(0, web.exitStatus) << web.out << web.err;
  std::string object = Value(web.out, "object");
  ASSERT_EQ(32u, object.size()) << web.out;

  // From b: found through the service, completed, opened and shown from the
  // store.
  QORProgramResult find =
      Run("b", {"-WendraUrl", _service->Url(), "find", "--import-id", "ORV-BOLT-M8X30-7710"});
  EXPECT_EQ(0, find.exitStatus) << find.err;
  EXPECT_TRUE(Holds(find.out, object)) << find.out;
  QORProgramResult complete = Run("b", {"complete", object});
  ASSERT_EQ(0, complete.exitStatus) << complete.err;
  std::string plmid = Value(complete.out, "plmid");
  EXPECT_EQ(object, plmid) << complete.out;
  QORProgramResult open = Run("b", {"open", "--mode", "1", plmid});
  EXPECT_EQ(0, open.exitStatus) << open.err;
  EXPECT_EQ(object + " Component Hexagon head bolt M8x30", Value(open.out, "opened")) << open.out;
  QORProgramResult show = Run("b", {"show", object});
  EXPECT_EQ(0, show.exitStatus) << show.err;
  EXPECT_EQ("ORV-BOLT-M8X30-7710", Value(show.out, "import-id")) << show.out;
  EXPECT_EQ("web", Value(show.out, "origin")) << show.out;
  EXPECT_TRUE(Holds(show.out, "file: VisualizationFile 19928 ")) << show.out;

  // A package import from b (its batch server writes into the store over
  // the network), its root identified and opened from a, from a copy of
  // the package of a's own.
  QORProgramResult package = Run("b", {"import-package", SamplePackage("b")});
  ASSERT_EQ(0, package.exitStatus) << package.out << package.err;
  std::string manifest = SamplePackage("a");
  QORProgramResult root = Run("a", {"root", manifest});
  ASSERT_EQ(0, root.exitStatus) << root.err;
  std::string rootId = Value(root.out, "plmid");
  ASSERT_EQ(32u, rootId.size()) << root.out;
  QORProgramResult openRoot = Run("a", {"open-root", manifest});
  EXPECT_EQ(0, openRoot.exitStatus) << openRoot.err;
  EXPECT_EQ(rootId + " Product Bolted joint M8", Value(openRoot.out, "opened")) << openRoot.out;
  EXPECT_TRUE(Holds(openRoot.out, "Component Hex nut ISO 4032 M8\n")) << openRoot.out;
  QORProgramResult list = Run("a", {"list", "--origin", "package", "--match", "joint"});
  EXPECT_EQ(0, list.exitStatus) << list.err;
  EXPECT_TRUE(Holds(list.out, "object: " + rootId + " package Product ORV-ASM-BJ-M8-0001"))
      << list.out;

  // The store pages, fetched on the store host, list both.
  QORTestHttpAnswer page;
  ASSERT_TRUE(_net->RunOn("store", [&] {
    page = QORTestHttp({"GET", _service->Url("/"), {"Authorization: Bearer " + _key}});
  }));
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_EQ(200, page.status) << page.body;
  EXPECT_TRUE(Holds(page.body, "/objects/" + object)) << page.body;
  EXPECT_TRUE(Holds(page.body, "/objects/" + rootId)) << page.body;
  EXPECT_TRUE(Holds(page.body, "Hexagon head bolt M8x30")) << page.body;
  EXPECT_TRUE(Holds(page.body, "Bolted joint M8")) << page.body;
  // And a client without the key is let in nowhere.
  QORProgramResult stranger = QORRunProgram(
      _net->On("b",
               {"QOR_HOME=" + _dir.path() + "/stranger", "QOR_PLM_STORE=" + StoreUrl("qor_client"),
                "QOR_SECURITY_CONTEXT=" + std::string(kContext)},
               _clients.at("b").Argv(
                   {"-WendraUrl", _service->Url(), "find", "--import-id", "ORV-BOLT-M8X30-7710"})));
  EXPECT_NE(0, stranger.exitStatus);
  EXPECT_TRUE(Holds(stranger.err, "401")) << stranger.err;
  printf("the main job across three hosts: %.1f s\n", SecondsSince(start));
}

TEST_F(SeveralMachines, ADatabaseServerKilledInTheMiddleOfAPackageImportKeepsNothingOfIt) {
  std::string manifest =
      WriteFramePackage(_clients.at("b").home + "/frame/frame.kvdx.xml", "ORV-FRAME-3300", 5000);
  std::unique_ptr<QORPostgresServer::Session> lock;
  std::future<QORProgramResult> running = ImportCaughtInTheMiddle("b", manifest, lock);
  ASSERT_FALSE(HasFailure());
  _server->Kill();
  lock.reset();
  ASSERT_TRUE(_server->Start()) << _server->Error();
  ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(60)));
  QORProgramResult killed = running.get();
  // The package import gives E_FAIL for any failed task; the task's own
  // code and reason follow in the reason line.
  EXPECT_EQ(1, killed.exitStatus) << killed.out << killed.err;
  EXPECT_TRUE(Holds(killed.err, "import-package failed (E_FAIL): the import task ended"))
      << killed.err;
  EXPECT_TRUE(Holds(killed.err, "(0x807D0005)")) << killed.err;  // QOR_E_STORE_UNAVAILABLE
  EXPECT_TRUE(Holds(killed.err, "@" + _storeAddress + ":")) << killed.err;
  EXPECT_TRUE(Holds(killed.err, "connection lost")) << killed.err;
  EXPECT_EQ("0", Count("SELECT count(*) FROM plm_objects"));
  EXPECT_EQ("0", Count("SELECT count(*) FROM mappings"));

  // The next import works, from the same client.
  QORProgramResult again = Run("b", {"import-package", manifest});
  ASSERT_EQ(0, again.exitStatus) << again.out << again.err;
  EXPECT_EQ("10001", Count("SELECT count(*) FROM plm_objects"));
  QORProgramResult root = Run("a", {"root", manifest});
  EXPECT_EQ(0, root.exitStatus) << root.err;
}

TEST_F(SeveralMachines, ANetworkCutBetweenAClientAndTheDatabaseFailsInBoundedTime) {
  QORProgramResult before = Run("a", {"list"});
  ASSERT_EQ(0, before.exitStatus) << before.err;

  // Cut before the operation: the connection is never made.
  ASSERT_TRUE(_net->Cut("a", _storeAddress, _server->Port())) << _net->Error();
  Clock::time_point start = Clock::now();
  QORProgramResult cut = Run("a", {"list"});
  double seconds = SecondsSince(start);
  EXPECT_EQ(4, cut.exitStatus) << cut.out << cut.err;
  EXPECT_LT(seconds, 15.0);
  EXPECT_TRUE(Holds(cut.err,
                    "list failed (QOR_E_STORE_UNAVAILABLE): cannot open the store: "
                    "postgresql://qor_client@" +
                        _storeAddress + ":"))
      << cut.err;
  EXPECT_TRUE(Holds(cut.err, "cannot connect: ")) << cut.err;
  EXPECT_TRUE(Holds(cut.err, "timeout expired")) << cut.err;
  printf("an operation over a cut network failed after %.1f s\n", seconds);
  // The other client's network is whole.
  QORProgramResult other = Run("b", {"list"});
  EXPECT_EQ(0, other.exitStatus) << other.err;
  ASSERT_TRUE(_net->Mend("a")) << _net->Error();

  // Cut in the middle of a package import: the connection goes silent.
  std::string manifest =
      WriteFramePackage(_clients.at("a").home + "/frame/frame.kvdx.xml", "ORV-FRAME-3301", 5000);
  std::unique_ptr<QORPostgresServer::Session> lock;
  std::future<QORProgramResult> running = ImportCaughtInTheMiddle("a", manifest, lock);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(_net->Cut("a", _storeAddress, _server->Port())) << _net->Error();
  start = Clock::now();
  ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(60)));
  seconds = SecondsSince(start);
  QORProgramResult silent = running.get();
  lock.reset();
  EXPECT_EQ(1, silent.exitStatus) << silent.out << silent.err;
  EXPECT_LT(seconds, 30.0);
  EXPECT_TRUE(Holds(silent.err, "import-package failed (E_FAIL): the import task ended"))
      << silent.err;
  EXPECT_TRUE(Holds(silent.err, "(0x807D0005)")) << silent.err;
  EXPECT_TRUE(Holds(silent.err, "@" + _storeAddress + ":")) << silent.err;
  EXPECT_TRUE(Holds(silent.err, "connection lost")) << silent.err;
  printf("a package import over a network cut under way failed after %.1f s\n", seconds);
  EXPECT_EQ("0", Count("SELECT count(*) FROM plm_objects"));
  ASSERT_TRUE(_net->Mend("a")) << _net->Error();
  QORProgramResult after = Run("a", {"list"});
  EXPECT_EQ(0, after.exitStatus) << after.err;
}

}  // namespace
