// The store shared while it is busy: the service's worker connections import
// at once while other processes (the command line and the sqlite3 shell)
// read and write the same file, as a user of the platform would.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "QORStorageTestClient.h"
#include "QORTestStores.h"
#include "store/QORPLMStore.h"

using namespace storage_test;

namespace {

// One full web import through the service; the created object's identifier,
// or "" with the failing answer in "failure".
std::string ImportOnce(Client& client, const std::string& importId, std::string& failure) {
  Uploads u = Upload(client);
  if (u.receiptAuth.empty() || u.receiptDO.empty()) {
    failure = importId + ": an upload was refused";
    return "";
  }
  QORTestHttpAnswer answer =
      client.Import(client.Token(), ImportRequest(u.receiptAuth, u.receiptDO, importId, true));
  json parsed = Parse(answer.body);
  if (answer.status == 200 && parsed.is_object() && parsed["results"].is_array())
    return parsed["results"][0].value("id", "");
  failure = importId + ": " + std::to_string(answer.status) + " " + answer.body + answer.error;
  return "";
}

// What another process gave, "" when it did its work.
std::string OutsideFailure(const char* what, const QORProgramResult& result) {
  if (result.exitStatus == 0) return "";
  return std::string(what) + " exited " + std::to_string(result.exitStatus) + ": " + result.out +
         result.err;
}

TEST(StorageSharedStoreTest, ImportsSurviveOtherProcessesUsingTheStore) {
  QOR_SQLITE_ONLY();
  const int kClients = 6, kOutsideRounds = 12;
  QORStorageServiceFixture service({"--threads", std::to_string(kClients)});
  ASSERT_TRUE(service.Started()) << service.Error();
  const std::string store = service.StorePath();
  QORScopedEnv storeEnv("QOR_PLM_STORE", store.c_str());

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> imported;  // import id, object id
  std::vector<std::string> failures;
  std::atomic<bool> outsideDone{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(service);
      // Import until the other processes are done, then once more, so that
      // imports come both while and after they used the store.
      bool last = false;
      for (int i = 0; !last; ++i) {
        last = outsideDone;
        std::string importId = "ORV-SHARED-" + std::to_string(c) + "-" + std::to_string(i);
        std::string failure;
        std::string id = ImportOnce(client, importId, failure);
        std::lock_guard<std::mutex> lock(mutex);
        if (!id.empty()) imported.emplace_back(importId, id);
        if (!failure.empty()) failures.push_back(failure);
      }
    });
  }

  // Each round opens the store in other processes and closes it again: the
  // command line reads it, the shell reads it and writes to it.
  const std::string qortyx = QORBinaryDir() + "/qortyx";
  const std::string shell = "/usr/bin/sqlite3";
  for (int round = 0; round < kOutsideRounds; ++round) {
    std::string failure = OutsideFailure(
        "qortyx complete", QORRunProgram({qortyx, "complete", "0A1B2C3D4E5F60718293A4B5C6D7E8F9"}));
    if (failure.empty())
      failure =
          OutsideFailure("sqlite3 read", QORRunProgram({shell, "-cmd", ".timeout 20000", store,
                                                        "SELECT count(*) FROM plm_objects"}));
    if (failure.empty())
      failure = OutsideFailure(
          "sqlite3 write", QORRunProgram({shell, "-cmd", ".timeout 20000", store,
                                          "UPDATE plm_objects SET description = description "
                                          "WHERE rowid = (SELECT max(rowid) FROM plm_objects)"}));
    if (!failure.empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(failure);
    }
  }
  outsideDone = true;
  for (std::thread& t : clients) t.join();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  ASSERT_FALSE(imported.empty());

  // Every import that was answered with an identifier outlives a crash of
  // the service, and the file is sound.
  service.Kill();
  {
    std::unique_ptr<QORPLMStore> opened;
    std::string error;
    ASSERT_HR(S_OK, QORPLMStore::Open(store, opened, &error)) << error;
    QORPLMStore::Statement check(*opened, "PRAGMA integrity_check");
    ASSERT_HR(S_OK, check.Step());
    EXPECT_EQ("ok", check.ColumnText(0));
  }
  ASSERT_TRUE(service.Restart()) << service.Error();
  Client client(service);
  std::string token = client.Token();
  size_t missing = 0;
  for (const auto& [importId, id] : imported) {
    json found = Parse(client.Find(token, importId).body);
    if (!found.is_object() || !found["results"].is_array() || found["results"].size() != 1 ||
        found["results"][0].value("id", "") != id)
      ++missing;
  }
  EXPECT_EQ(0u, missing) << "of " << imported.size() << " imports answered with an identifier";
}

// A package of one product holding "parts" components: 1 + 2 * parts objects.
std::string Package(int parts) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<Package rootRefs=\"frame\">\n"
      "<Reference id=\"frame\" type=\"Product\" name=\"Rack frame\">"
      "<UniqueID External=\"RACK-FRAME\"/>\n";
  for (int i = 0; i < parts; ++i)
    xml += "<Instance id=\"slot-" + std::to_string(i) + "\" ref=\"rail-" + std::to_string(i) +
           "\"/>\n";
  xml += "</Reference>\n";
  for (int i = 0; i < parts; ++i)
    xml += "<Reference id=\"rail-" + std::to_string(i) + "\" type=\"Component\" name=\"Rail " +
           std::to_string(i) + "\"><UniqueID External=\"RAIL-" + std::to_string(i) +
           "\"/></Reference>\n";
  return xml + "</Package>\n";
}

TEST(StorageSharedStoreTest, WebImportsWaitForAPackageImport) {
  // The service waits for no other writer at all, so that any web import
  // that would not wait for the package import's transaction fails at once.
  std::unique_ptr<QORStorageServiceFixture> service;
  {
    QORScopedEnv busyTimeout("QOR_PLM_BUSY_TIMEOUT", "0");
    service = std::make_unique<QORStorageServiceFixture>();
  }
  ASSERT_TRUE(service->Started()) << service->Error();
  QORScopedEnv home("QOR_HOME", (service->Folder() + "/home").c_str());
  QORScopedEnv storeEnv("QOR_PLM_STORE", service->StorePath().c_str());
  QORTempDir packageDir;
  std::string manifest = packageDir.Write("rack.xml", Package(5000));

  std::atomic<bool> packageDone{false};
  std::vector<std::string> failures;
  int imported = 0;
  std::thread client([&] {
    Client web(*service);
    bool last = false;
    for (int i = 0; !last; ++i) {
      last = packageDone;
      std::string failure;
      if (!ImportOnce(web, "ORV-BESIDE-" + std::to_string(i), failure).empty()) ++imported;
      if (!failure.empty()) failures.push_back(failure);
    }
  });
  QORProgramResult package =
      QORRunProgram({QORBinaryDir() + "/qortyx", "import-package", manifest});
  packageDone = true;
  client.join();
  EXPECT_EQ(0, package.exitStatus) << package.out << package.err;
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_LT(0, imported);
}

}  // namespace
