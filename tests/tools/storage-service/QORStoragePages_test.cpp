// The store pages of the real service, over HTTP: their header lines,
// escaping, paging, the secrets they never show, and the 3D view's file
// (served, or converted from an authoring part file and kept).
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QORStorageTestClient.h"
#include "exchange/QORGltfInfo.h"
#include "store/QORPLMStore.h"

using namespace storage_test;

namespace {

const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

QORTestHttpAnswer Get(const QORStorageServiceFixture& service, const std::string& path) {
  return QORTestHttp({"GET", service.Url(path)});
}

std::string Encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", c);
    out += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Objects written straight into the service's store, as the imports write
// them.
class StorePages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Started()) << service.Error();
    std::string error;
    ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store, &error)) << error;
  }

  void Object(const std::string& id, const std::string& title, const std::string& origin = "web",
              const std::string& type = "Component", const std::string& createdAt = "") {
    // Without a time of its own, the object takes the store's.
    std::string sql =
        "INSERT INTO plm_objects (physical_id, type, name, title, description, origin, "
        "import_source, import_id" +
        std::string(createdAt.empty()
                        ? ") VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7)"
                        : ", created_at) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8)");
    QORPLMStore::Statement insert(*store, sql.c_str());
    insert.Bind(1, id).Bind(2, type).Bind(3, title).Bind(4, "about " + title).Bind(5, origin);
    if (origin == "web")
      insert.Bind(6, "Orvane").Bind(7, "ORV-" + id);
    else
      insert.BindNull(6).BindNull(7);
    if (!createdAt.empty()) insert.Bind(8, createdAt);
    ASSERT_HR(S_OK, insert.Run());
  }
  void File(const std::string& id, const char* role, const std::string& name,
            const std::string& storedName) {
    QORPLMStore::Statement insert(*store,
                                  "INSERT INTO plm_object_files (physical_id, role, position, "
                                  "filename, size, md5, format, stored_name) VALUES (?1, ?2, 1, "
                                  "?3, 7731, 'f177d6e637caa1dd8c08f8014e38c72a', 'QORPart', ?4)");
    ASSERT_HR(S_OK, insert.Bind(1, id).Bind(2, role).Bind(3, name).Bind(4, storedName).Run());
  }

  QORStorageServiceFixture service;
  std::unique_ptr<QORPLMStore> store;
  QORTempDir dir;
};

TEST_F(StorePages, EveryAnswerCarriesThePolicyAndItsMediaType) {
  Object("A1B2C3D4E5F60718293A4B5C6D7E8F90", "Hex bolt M10x40");
  File("A1B2C3D4E5F60718293A4B5C6D7E8F90", "VisualizationFile", "bolt.hvl",
       dir.Write("bolt.hvl", "glTF-ish"));
  struct Case {
    const char* label;
    const char* path;
    long status;
    const char* type;
  };
  const Case kCases[] = {
      {"list", "/", 200, "text/html; charset=utf-8"},
      {"filtered list", "/?q=bolt&origin=web&page=1", 200, "text/html; charset=utf-8"},
      {"unusable origin", "/?origin=ftp", 400, "text/html; charset=utf-8"},
      {"unusable page", "/?page=0", 400, "text/html; charset=utf-8"},
      {"page that is no number", "/?page=2x", 400, "text/html; charset=utf-8"},
      {"object", "/objects/A1B2C3D4E5F60718293A4B5C6D7E8F90", 200, "text/html; charset=utf-8"},
      {"unknown object", "/objects/00000000000000000000000000000000", 404,
       "text/html; charset=utf-8"},
      {"visualization", "/objects/A1B2C3D4E5F60718293A4B5C6D7E8F90/view.glb", 200,
       "model/gltf-binary"},
      {"view of an unknown object", "/objects/00000000000000000000000000000000/view.glb", 404,
       "text/html; charset=utf-8"},
      {"other path below an object", "/objects/A1B2C3D4E5F60718293A4B5C6D7E8F90/files", 404,
       "text/html; charset=utf-8"},
      {"stylesheet", "/assets/style.css", 200, "text/css; charset=utf-8"},
      {"own script", "/assets/viewer.js", 200, "text/javascript; charset=utf-8"},
      {"icon", "/assets/icon.svg", 200, "image/svg+xml"},
      {"three.js", "/assets/three/three.min.js", 200, "text/javascript; charset=utf-8"},
      {"glTF loader", "/assets/three/GLTFLoader.js", 200, "text/javascript; charset=utf-8"},
      {"orbit controls", "/assets/three/OrbitControls.js", 200, "text/javascript; charset=utf-8"},
      {"unknown asset", "/assets/passwd", 404, "text/html; charset=utf-8"},
      {"other three.js file", "/assets/three/three.module.js", 404, "text/html; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = Get(service, c.path);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(c.status, answer.status) << answer.body;
    EXPECT_EQ(c.type, answer.Header("Content-Type"));
    EXPECT_EQ(kPolicy, answer.Header("Content-Security-Policy"));
    EXPECT_EQ("nosniff", answer.Header("X-Content-Type-Options"));
  }
  EXPECT_EQ("glTF-ish", Get(service, "/objects/A1B2C3D4E5F60718293A4B5C6D7E8F90/view.glb").body);
  EXPECT_EQ(QORReadFile(QORSourceDir() + "/tools/storage-service/web-assets/viewer.js"),
            Get(service, "/assets/viewer.js").body);
  EXPECT_EQ(QORReadFile("/usr/share/javascript/three/examples/js/loaders/GLTFLoader.js"),
            Get(service, "/assets/three/GLTFLoader.js").body);
}

TEST_F(StorePages, StoreValuesAndTheFilterTextShowAsText) {
  const std::string hostile = "Bolt <script>document.title='owned'</script> \"q\" & 'r'";
  const std::string escaped =
      "Bolt &lt;script&gt;document.title=&#39;owned&#39;&lt;/script&gt; &quot;q&quot; &amp; "
      "&#39;r&#39;";
  Object("0F1E2D3C4B5A69788796A5B4C3D2E1F0", hostile, "web", "<b>Component</b>");
  struct Case {
    const char* label;
    std::string path;
  };
  const Case kCases[] = {
      {"list", "/"},
      {"list filtered by the hostile text itself", "/?q=" + Encode(hostile)},
      {"object page", "/objects/0F1E2D3C4B5A69788796A5B4C3D2E1F0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = Get(service, c.path);
    ASSERT_EQ(200, answer.status) << answer.body;
    EXPECT_NE(std::string::npos, answer.body.find(escaped)) << answer.body;
    EXPECT_EQ(std::string::npos, answer.body.find("<script>document")) << answer.body;
    EXPECT_EQ(std::string::npos, answer.body.find("<b>")) << answer.body;
    EXPECT_EQ(0u, Count(answer.body, "<script>")) << "no inline script at all";
  }
  QORTestHttpAnswer filtered = Get(service, "/?q=%22%3E%3Cscript%3E");
  EXPECT_NE(std::string::npos, filtered.body.find("value=\"&quot;&gt;&lt;script&gt;\""))
      << filtered.body;
}

TEST_F(StorePages, ListIsPagedNewestFirstAndKeepsTheFilterInItsLinks) {
  for (int i = 1; i <= 120; ++i) {
    char id[33], at[32];
    snprintf(id, sizeof id, "%032d", i);
    snprintf(at, sizeof at, "2026-12-01T09:%02d:%02d.000Z", i / 60, i % 60);
    Object(id, "Spring pin " + std::to_string(i), i % 2 ? "web" : "package", "Component", at);
  }
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> present, absent;
  };
  const Case kCases[] = {
      {"first page",
       "/",
       {"Objects 1&ndash;50 of 120", ">Spring pin 120<", ">Spring pin 71<", "Page 1 of 3",
        "href=\"/?page=2\">Older"},
       {">Spring pin 70<", "Newer"}},
      {"last page",
       "/?page=3",
       {"Objects 101&ndash;120 of 120", ">Spring pin 20<", ">Spring pin 1<",
        "href=\"/?page=2\">&larr; Newer"},
       {">Spring pin 21<", "Older"}},
      {"past the last page", "/?page=9", {"No objects on this page; 120 objects in all."}, {}},
      {"origin and text kept in the links",
       "/?q=pin+1&origin=package",
       {"Objects 1&ndash;16 of 16", ">Spring pin 120<", ">Spring pin 10<",
        "<option value=\"package\" selected>"},
       {">Spring pin 119<", "Older"}},
      {"text with a blank and an ampersand, encoded in the links",
       "/?q=Spring%20pin&page=2",
       {"Objects 51&ndash;100 of 120", "href=\"/?q=Spring%20pin&amp;page=3\">Older",
        "href=\"/?q=Spring%20pin\">&larr; Newer"},
       {}},
      {"nothing matches", "/?q=washer", {"No object matches."}, {"<table"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = Get(service, c.path);
    ASSERT_EQ(200, answer.status) << answer.body;
    for (const std::string& text : c.present)
      EXPECT_NE(std::string::npos, answer.body.find(text)) << text << "\n" << answer.body;
    for (const std::string& text : c.absent)
      EXPECT_EQ(std::string::npos, answer.body.find(text)) << text << "\n" << answer.body;
  }
}

// A real web import: its token, tickets and receipts appear on no page.
TEST_F(StorePages, NoTicketReceiptOrTokenIsShown) {
  Client client(service);
  Uploads uploads = Upload(client);
  ASSERT_FALSE(uploads.receiptAuth.empty());
  QORTestHttpAnswer imported =
      client.Import(uploads.tickets.token,
                    ImportRequest(uploads.receiptAuth, uploads.receiptDO, "ORV-PIN-4411", true));
  ASSERT_EQ(200, imported.status) << imported.body;
  std::string id = Parse(imported.body)["results"][0].value("id", "");
  ASSERT_EQ(32u, id.size()) << imported.body;

  const std::vector<std::string> secrets = {uploads.tickets.token, uploads.tickets.component,
                                            uploads.tickets.derived, uploads.receiptAuth,
                                            uploads.receiptDO};
  for (const std::string& path : std::vector<std::string>{"/", "/?q=ORV-PIN", "/objects/" + id}) {
    SCOPED_TRACE(path);
    QORTestHttpAnswer answer = Get(service, path);
    ASSERT_EQ(200, answer.status);
    EXPECT_NE(std::string::npos, answer.body.find("ORV-PIN-4411")) << answer.body;
    for (const std::string& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(std::string::npos, answer.body.find(secret)) << secret;
    }
  }
  // The page lists the files as received, and serves the visualization file
  // as it was uploaded.
  std::string page = Get(service, "/objects/" + id).body;
  EXPECT_NE(std::string::npos, page.find("<td>bolt.q8part</td>"));
  EXPECT_NE(std::string::npos, page.find(PartFile().md5));
  EXPECT_NE(std::string::npos, page.find("data-model=\"/objects/" + id + "/view.glb\""));
  EXPECT_EQ(HvlFile().bytes, Get(service, "/objects/" + id + "/view.glb").body);
}

TEST_F(StorePages, AuthoringPartWithoutVisualizationIsConvertedOnceAndKept) {
  std::string part = dir.File("package/files/clamp.QORPart");
  dir.Write("package/files/clamp.QORPart",
            QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
  const std::string id = "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A";
  Object(id, "Clamp screw", "package");
  File(id, "AuthoringFile", "files/clamp.QORPart", part);

  std::string page = Get(service, "/objects/" + id).body;
  EXPECT_NE(std::string::npos, page.find("data-model=\"/objects/" + id + "/view.glb\"")) << page;
  EXPECT_NE(std::string::npos, page.find("Made from the authoring part file")) << page;
  std::string cached = service.FilesDir() + "/views/" + id + ".hvl";
  struct stat st;
  ASSERT_EQ(0, stat(cached.c_str(), &st)) << "the view is kept in the files folder";

  // Served from the kept view, even once the package is gone.
  ASSERT_EQ(0, unlink(part.c_str()));
  QORTestHttpAnswer view = Get(service, "/objects/" + id + "/view.glb");
  ASSERT_EQ(200, view.status) << view.body;
  EXPECT_EQ(QORReadFile(cached), view.body);
  QORGltfInfo info;
  ASSERT_HR(S_OK, QORParseGltfInfo(view.body, info));
  EXPECT_GT(info.triangles, 0);
  EXPECT_EQ(4u, Count(page, "<script src=")) << "three.js, its loader and controls, the view";
}

TEST_F(StorePages, PageSaysWhyThereIsNoView) {
  dir.Write("broken.QORPart", "this is no B-rep");
  struct Case {
    const char* label;
    const char* id;
    std::vector<std::pair<const char*, std::string>> files;  // role, stored name
    std::string reason;
  };
  const Case kCases[] = {
      {"no files at all",
       "10000000000000000000000000000001",
       {},
       "This object has no visualization file, and no authoring part file to make one from."},
      {"only a package file",
       "10000000000000000000000000000002",
       {{"PackageFile", dir.File("sheet.txt")}},
       "This object has no visualization file, and no authoring part file to make one from."},
      {"part file that is no part",
       "10000000000000000000000000000003",
       {{"AuthoringFile", dir.File("broken.QORPart")}},
       "The part file files/a.QORPart could not be converted into a 3D view: it is not a part "
       "file that can be read (0x80004005)."},
      {"part file gone from the package",
       "10000000000000000000000000000004",
       {{"AuthoringFile", dir.File("gone.QORPart")}},
       "The part file files/a.QORPart is not at " + dir.File("gone.QORPart") +
           ", so no 3D view can be made."},
      {"visualization file gone from the files folder",
       "10000000000000000000000000000005",
       {{"VisualizationFile", "0123456789ABCDEF0123456789ABCDEF"}},
       "The visualization file files/a.QORPart is missing from the service&#39;s files folder."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Object(c.id, c.label, "package");
    for (const auto& file : c.files) File(c.id, file.first, "files/a.QORPart", file.second);
    QORTestHttpAnswer page = Get(service, std::string("/objects/") + c.id);
    ASSERT_EQ(200, page.status);
    EXPECT_NE(std::string::npos,
              page.body.find("<p class=\"no-view\"><strong>No 3D view.</strong> " + c.reason))
        << page.body;
    EXPECT_EQ(0u, Count(page.body, "<script")) << "no view, no scripts";
    QORTestHttpAnswer view = Get(service, std::string("/objects/") + c.id + "/view.glb");
    EXPECT_EQ(404, view.status);
  }
}

TEST_F(StorePages, AStoreThatCannotBeReadIsSaidSo) {
  Object("3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C", "Washer M8");
  // The object's row is there, its files can no longer be read.
  ASSERT_HR(S_OK, store->Exec("DROP TABLE plm_object_files"));
  for (const char* path : {"/objects/3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C",
                           "/objects/3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C/view.glb"}) {
    SCOPED_TRACE(path);
    QORTestHttpAnswer answer = Get(service, path);
    EXPECT_EQ(503, answer.status);
    EXPECT_NE(std::string::npos, answer.body.find("<h1>Store unavailable</h1>\n"
                                                  "<p class=\"problem\">The store could not be "
                                                  "read.</p>"))
        << answer.body;
  }
}

TEST(StorePagesOptions, WithoutThreeJsThePageSaysSo) {
  QORTempDir dir;
  QORStorageServiceFixture service({"--three", dir.File("no-three")});
  ASSERT_TRUE(service.Started()) << service.Error();
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
  QORPLMStore::Statement insert(*store,
                                "INSERT INTO plm_objects (physical_id, type, title, origin) "
                                "VALUES ('2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B', 'Component', "
                                "'Dowel', 'web')");
  ASSERT_HR(S_OK, insert.Run());
  QORTestHttpAnswer page = Get(service, "/objects/2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B");
  ASSERT_EQ(200, page.status);
  EXPECT_NE(std::string::npos,
            page.body.find("three.js is not installed: " + dir.File("no-three") +
                           "/three.min.js is missing (it comes with the Debian package "
                           "libjs-three)."))
      << page.body;
  EXPECT_EQ(404, Get(service, "/assets/three/three.min.js").status);
}

}  // namespace
