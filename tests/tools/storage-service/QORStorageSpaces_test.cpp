// The collaborative space as a boundary: a web object belongs to the space
// named by the security context that imported it (ROLE.ORGANIZATION.SPACE).
#include <sqlite3.h>

#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include "QORStorageTestClient.h"
#include "QORTestStores.h"
#include "store/QORPLMSchema.h"

using namespace storage_test;

namespace {

const char kLab[] = "PartCurator.Kestrel Works.Lab Space";
const char kReviewer[] = "Reviewer.Kestrel Works.Common Space";

size_t Found(const QORStorageServiceFixture& service, const std::string& context,
             const std::string& importId) {
  Client client(service, context);
  json results = Parse(client.Find(client.Token(), importId).body)["results"];
  return results.is_array() ? results.size() : 0;
}

TEST(StorageSpacesTest, LookupsAndImportIdentifiersArePerSpace) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  ASSERT_EQ(200, ImportPart(service, "ORV-1", kContext));
  struct Case {
    const char* label;
    const char* context;
    size_t found;
  };
  const Case kCases[] = {
      {"the importer", kContext, 1},
      {"another role in the same space", kReviewer, 1},
      {"the same role in another space", kLab, 0},
      {"a context of one word, which is its own space", "PartCurator", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.found, Found(service, c.context, "ORV-1"));
  }
  // The identifier is taken in its own space only.
  EXPECT_EQ(200, ImportPart(service, "ORV-1", kLab));
  EXPECT_EQ(1u, Found(service, kLab, "ORV-1"));
  EXPECT_EQ(1u, Found(service, kContext, "ORV-1"));
  Client reviewer(service, kReviewer);
  Uploads u = Upload(reviewer);
  QORTestHttpAnswer again =
      reviewer.Import(u.tickets.token, ImportRequest(u.receiptAuth, u.receiptDO, "ORV-1", true));
  EXPECT_EQ(409, again.status);
  EXPECT_EQ("already_imported", Parse(again.body).value("error", "")) << again.body;
}

// Imports of one identifier in one space that arrive together give one
// object: the store's index lets the first commit in, whatever the engine
// lets run side by side.
TEST(StorageSpacesTest, ImportsOfOneIdentifierAtOnceGiveOneObject) {
  const int kImports = 8;
  QORStorageServiceFixture service({"--threads", std::to_string(kImports)});
  ASSERT_TRUE(service.Started()) << service.Error();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Uploads> uploads;
  for (int i = 0; i < kImports; ++i) {
    clients.emplace_back(new Client(service, kContext));
    uploads.push_back(Upload(*clients.back()));
    ASSERT_FALSE(uploads.back().receiptDO.empty());
  }
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<QORTestHttpAnswer>> answers;
  for (int i = 0; i < kImports; ++i)
    answers.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      const Uploads& u = uploads[i];
      return clients[i]->Import(u.tickets.token,
                                ImportRequest(u.receiptAuth, u.receiptDO, "ORV-TWIN", true));
    }));
  go.set_value();
  int created = 0;
  for (auto& answer : answers) {
    QORTestHttpAnswer a = answer.get();
    if (a.status == 200) {
      ++created;
    } else {
      EXPECT_EQ(409, a.status) << a.body;
      EXPECT_EQ("already_imported", Parse(a.body).value("error", "")) << a.body;
    }
  }
  EXPECT_EQ(1, created);
  EXPECT_EQ(1u, Found(service, kContext, "ORV-TWIN"));
}

// A store written before objects had a space: each web object takes the
// space of the context whose receipts imported it.
TEST(StorageSpacesTest, ObjectsImportedBeforeKeepTheirImportersSpace) {
  QOR_SQLITE_ONLY();
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  service.Stop();
  for (const char* suffix : {"", "-wal", "-shm"}) remove((service.StorePath() + suffix).c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(service.StorePath().c_str(), &db));
  std::string sql = std::string(QORPLMSchemaMigration(QORStoreDialect::kSqlite, 1)) +
                    QORPLMSchemaMigration(QORStoreDialect::kSqlite, 2) +
                    "PRAGMA user_version=2;"
                    "INSERT INTO plm_objects (physical_id, type, title, origin, import_source, "
                    "import_id) VALUES ('0123456789ABCDEF0123456789ABCDEF', 'Component', 'Old', "
                    "'web', 'Orvane', 'ORV-OLD');"
                    "INSERT INTO checkin_receipts (receipt, kind, ticket, context, created_at, "
                    "used_by) VALUES ('r', 'Component', 't', '" +
                    std::string(kContext) + "', 0, '0123456789ABCDEF0123456789ABCDEF');";
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr))
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  ASSERT_TRUE(service.Restart()) << service.Error();
  EXPECT_EQ(1u, Found(service, kReviewer, "ORV-OLD"));
  EXPECT_EQ(0u, Found(service, kLab, "ORV-OLD"));
}

}  // namespace
