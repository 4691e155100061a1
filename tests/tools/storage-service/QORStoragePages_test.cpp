// The store pages of the real service, over HTTP: their header lines,
// escaping, paging, the secrets they never show, and the 3D view's file
// (served, or converted from an authoring part file and kept).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QORStorageTestClient.h"
#include "QORTestStores.h"
#include "exchange/QORGltfInfo.h"
#include "store/QORPLMStore.h"

using namespace storage_test;

namespace {

// Memory figures mean nothing under AddressSanitizer, which keeps freed
// memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
const bool kMemoryIsMeasured = false;
#else
const bool kMemoryIsMeasured = true;
#endif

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
  // A file of a package (at an absolute path), with the size it has now.
  void File(const std::string& id, const char* role, const std::string& name,
            const std::string& storedName) {
    struct stat st;
    int64_t size = stat(storedName.c_str(), &st) == 0 ? st.st_size : 7731;
    QORPLMStore::Statement insert(*store,
                                  "INSERT INTO plm_object_files (physical_id, role, position, "
                                  "filename, size, md5, format, stored_name) VALUES (?1, ?2, 1, "
                                  "?3, ?4, 'f177d6e637caa1dd8c08f8014e38c72a', 'QORPart', ?5)");
    insert.Bind(1, id).Bind(2, role).Bind(3, name).Bind(4, size);
    ASSERT_HR(S_OK, insert.Bind(5, storedName).Run());
  }
  // The identifier of the object named "name".
  std::string IdOf(const std::string& name) {
    QORPLMStore::Statement find(*store, "SELECT physical_id FROM plm_objects WHERE name = ?1");
    return find.Bind(1, name).Step() == S_OK ? find.ColumnText(0) : std::string();
  }
  void Link(const std::string& parent, const std::string& child, int64_t position) {
    QORPLMStore::Statement insert(*store,
                                  "INSERT INTO plm_links (parent_id, child_id, kind, position) "
                                  "VALUES (?1, ?2, 'instance', ?3)");
    ASSERT_HR(S_OK, insert.Bind(1, parent).Bind(2, child).Bind(3, position).Run());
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
    int status = 200;
  };
  const Case kCases[] = {
      {"first page",
       "/",
       {"Objects 1&ndash;50 of 120", ">Spring pin 120<", ">Spring pin 71<", "Page 1 of 3",
        "href=\"/?page=2\">Next"},
       {">Spring pin 70<", "Previous"}},
      {"last page",
       "/?page=3",
       {"Objects 101&ndash;120 of 120", ">Spring pin 20<", ">Spring pin 1<",
        "href=\"/?page=2\">&larr; Previous"},
       {">Spring pin 21<", "Next"}},
      {"past the last page", "/?page=4", {"There is no page 4: there are 3 pages."}, {}, 404},
      {"past the last page of a filter", "/?q=pin+1&page=2", {"there is 1 page."}, {}, 404},
      {"origin and text kept in the links",
       "/?q=pin+1&origin=package",
       {"Objects 1&ndash;16 of 16", ">Spring pin 120<", ">Spring pin 10<",
        "<option value=\"package\" selected>"},
       {">Spring pin 119<", "Next"}},
      {"text with a blank and an ampersand, encoded in the links",
       "/?q=Spring%20pin&page=2",
       {"Objects 51&ndash;100 of 120", "href=\"/?q=Spring%20pin&amp;page=3\">Next",
        "href=\"/?q=Spring%20pin\">&larr; Previous"},
       {}},
      {"nothing matches", "/?q=washer", {"No object matches."}, {"<table"}},
      {"a NUL is text like any other", "/?q=%00", {"No object matches."}, {"<table"}},
      {"a NUL within a text", "/?q=Spring%00pin", {"No object matches."}, {"<table"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = Get(service, c.path);
    ASSERT_EQ(c.status, answer.status) << answer.body;
    for (const std::string& text : c.present)
      EXPECT_NE(std::string::npos, answer.body.find(text)) << text << "\n" << answer.body;
    for (const std::string& text : c.absent)
      EXPECT_EQ(std::string::npos, answer.body.find(text)) << text << "\n" << answer.body;
  }
}

// An object's children are paged as the list is, so that a root of many
// children makes no page larger than the others.
TEST_F(StorePages, ChildrenArePagedLikeTheList) {
  const std::string root = "ROOT0000000000000000000000000000";
  Object(root, "Rack", "package", "Product");
  for (int i = 1; i <= 120; ++i) {
    char id[33];
    snprintf(id, sizeof id, "%032d", i);
    Object(id, "Rail " + std::to_string(i), "package");
    Link(root, id, i);
  }
  const std::string page = "/objects/" + root;
  struct Case {
    const char* label;
    std::string path;
    int status;
    std::vector<std::string> present, absent;
  };
  const Case kCases[] = {
      {"first page",
       page,
       200,
       {"Children 1&ndash;50 of 120", ">Rail 1<", ">Rail 50<", "Page 1 of 3",
        "href=\"" + page + "?page=2#children\">Next"},
       {">Rail 51<", "Previous"}},
      {"last page",
       page + "?page=3",
       200,
       {"Children 101&ndash;120 of 120", ">Rail 120<",
        "href=\"" + page + "?page=2#children\">&larr; Previous"},
       {">Rail 100<", "Next"}},
      {"past the last page", page + "?page=4", 404, {"There is no page 4: there are 3 pages."}, {}},
      {"a child's page has its own first page only",
       "/objects/" + std::string(31, '0') + "7" + "?page=2",
       404,
       {"there is 1 page."},
       {}},
      {"no page number",
       page + "?page=first",
       400,
       {"The page must be a whole number from 1."},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = Get(service, c.path);
    ASSERT_EQ(c.status, answer.status) << answer.body;
    // The children's list, before the whole tree (which has its own bound).
    std::string children = answer.body.substr(0, answer.body.find("<h3>The whole tree"));
    for (const std::string& text : c.present)
      EXPECT_NE(std::string::npos, children.find(text)) << text << "\n" << children;
    for (const std::string& text : c.absent)
      EXPECT_EQ(std::string::npos, children.find(text)) << text;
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
  // The page lists the files as received, each a link that downloads it as
  // it was uploaded, and serves the visualization file as the view.
  std::string page = Get(service, "/objects/" + id).body;
  struct Download {
    Part part;
    const char* path;
  };
  const Download kDownloads[] = {{PartFile(), "/files/AuthoringFile/0"},
                                 {HvlFile(), "/files/VisualizationFile/0"},
                                 {StepFile(), "/files/DerivedOutput/0"},
                                 {VkzFile(), "/files/DerivedOutput/1"}};
  for (const Download& d : kDownloads) {
    SCOPED_TRACE(d.part.filename);
    std::string href = "/objects/" + id + d.path;
    EXPECT_NE(std::string::npos, page.find("<a href=\"" + href + "\" download=\"" +
                                           d.part.filename + "\">" + d.part.filename + "</a>"))
        << page;
    EXPECT_NE(std::string::npos, page.find("<code>" + d.part.md5 + "</code>"));
    QORTestHttpAnswer file = Get(service, href);
    ASSERT_EQ(200, file.status) << file.body;
    EXPECT_EQ(d.part.bytes, file.body);
    EXPECT_EQ("application/octet-stream", file.Header("Content-Type"));
    EXPECT_EQ(
        "attachment; filename=\"" + d.part.filename + "\"; filename*=UTF-8''" + d.part.filename,
        file.Header("Content-Disposition"));
    EXPECT_EQ(kPolicy, file.Header("Content-Security-Policy"));
  }
  EXPECT_NE(std::string::npos, page.find("data-model=\"/objects/" + id + "/view.glb\""));
  EXPECT_NE(std::string::npos,
            page.find("<a class=\"download\" href=\"/objects/" + id +
                      "/view.glb\" download=\"bolt.glb\">Download the view (bolt.glb, 17 "
                      "bytes)</a>"));
  QORTestHttpAnswer view = Get(service, "/objects/" + id + "/view.glb");
  EXPECT_EQ(HvlFile().bytes, view.body);
  EXPECT_EQ("model/gltf-binary", view.Header("Content-Type"));
}

// The files of a web import are served while they are as they were
// uploaded: the same size and MD5.
TEST_F(StorePages, AnUploadThatChangedIsNotServed) {
  ASSERT_EQ(200, ImportPart(service, "ORV-PIN-4412"));
  QORPLMStore::Statement find(*store, "SELECT physical_id FROM plm_objects WHERE import_id = ?1");
  ASSERT_HR(S_OK, find.Bind(1, "ORV-PIN-4412").Step());
  std::string id = find.ColumnText(0);
  QORPLMStore::Statement stored(*store,
                                "SELECT stored_name FROM plm_object_files WHERE physical_id = ?1 "
                                "AND role = 'VisualizationFile'");
  ASSERT_HR(S_OK, stored.Bind(1, id).Step());
  std::string path = service.FilesDir() + "/" + stored.ColumnText(0);
  const std::string original = QORReadFile(path);
  ASSERT_EQ(HvlFile().bytes, original);
  struct Case {
    const char* label;
    std::string bytes;
    std::string why;
  };
  const Case kCases[] = {
      {"as uploaded", original, ""},
      {"another byte of the same size", "X" + original.substr(1),
       "its MD5 is no longer the one the import recorded"},
      {"cut short", original.substr(1),
       "it has " + std::to_string(original.size() - 1) + " bytes, the import recorded " +
           std::to_string(original.size())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    dir.Write("replacement", c.bytes);
    ASSERT_EQ(0, rename(dir.File("replacement").c_str(), path.c_str()));
    QORTestHttpAnswer view = Get(service, "/objects/" + id + "/view.glb");
    QORTestHttpAnswer download = Get(service, "/objects/" + id + "/files/VisualizationFile/0");
    std::string page = Get(service, "/objects/" + id).body;
    const std::string link = "<a href=\"/objects/" + id + "/files/VisualizationFile/0\"";
    if (c.why.empty()) {
      EXPECT_EQ(200, view.status);
      EXPECT_EQ(original, view.body);
      EXPECT_EQ(200, download.status);
      EXPECT_EQ(original, download.body);
      EXPECT_NE(std::string::npos, page.find(link));
      continue;
    }
    EXPECT_EQ(404, view.status);
    EXPECT_NE(std::string::npos,
              view.body.find("The visualization file bolt.hvl has changed since the import (" +
                             c.why + ")."))
        << view.body;
    EXPECT_EQ(404, download.status);
    EXPECT_NE(std::string::npos,
              download.body.find("The file bolt.hvl has changed since the import (" + c.why + ")."))
        << download.body;
    EXPECT_EQ(std::string::npos, page.find(link)) << "no link to a file that changed";
    EXPECT_NE(std::string::npos,
              page.find("bolt.hvl <span class=\"file-problem\">has changed since the import (" +
                        c.why + ")</span>"))
        << page;
  }
}

// A package imported through the batch server, then changed under the
// service: a link put in place of one of its files, or of its folder, is not
// followed, and what is in place of a file is served only while it is the
// file that was imported.
TEST_F(StorePages, ALinkSwappedIntoAPackageIsNotFollowed) {
  std::string glb = QORReadFile(QORSourceDir() + "/samples/part/bolt.hvl");
  dir.Write("package/files/bracket.glb", glb);
  dir.Write("package/files/clamp.QORPart",
            QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
  std::string manifest =
      dir.Write("package/bracket.kvdx.xml",
                "<?xml version=\"1.0\"?>\n<Package rootRefs=\"bracket\">\n"
                "<Reference id=\"bracket\" type=\"Component\" name=\"Angle bracket\">\n"
                "<UniqueID External=\"ORV-PRT-BRACKET-1\"/>\n"
                "<File name=\"files/bracket.glb\" role=\"VisualizationFile\"/>\n</Reference>\n"
                "<Reference id=\"clamp\" type=\"Component\" name=\"Clamp\">\n"
                "<UniqueID External=\"ORV-PRT-CLAMP-1\"/>\n"
                "<File name=\"files/clamp.QORPart\" role=\"AuthoringFile\"/>\n</Reference>\n"
                "</Package>\n");
  {
    QORScopedEnv home("QOR_HOME", dir.File("home").c_str());
    QORScopedEnv storeEnv("QOR_PLM_STORE", service.StorePath().c_str());
    QORProgramResult imported = QORRunQortyx({"import-package", manifest});
    ASSERT_EQ(0, imported.exitStatus) << imported.out << imported.err;
  }
  std::string bracket = IdOf("Angle bracket"), clamp = IdOf("Clamp");
  ASSERT_EQ(32u, bracket.size());
  QORTestHttpAnswer served = Get(service, "/objects/" + bracket + "/view.glb");
  ASSERT_EQ(200, served.status) << served.body;
  EXPECT_EQ(glb, served.body);

  // A file that the service may read and a visitor may not, of the same
  // size as the imported one, so that only the link gives it away.
  const std::string secret(glb.size(), 'S');
  std::string secretPath = dir.Write("private/secret.bin", secret);
  ASSERT_EQ(0, chmod(secretPath.c_str(), 0600));
  std::string files = dir.File("package/files");
  std::string file = files + "/bracket.glb";
  ASSERT_EQ(0, rename(files.c_str(), dir.File("package/files.real").c_str()));
  ASSERT_EQ(0, mkdir(files.c_str(), 0700));
  dir.Write("package/elsewhere/bracket.glb", secret);
  struct Case {
    const char* label;
    std::function<void()> swap;
    std::string why;
  };
  const Case kCases[] = {
      {"a link to a private file in place of the file",
       [&] { ASSERT_EQ(0, symlink(secretPath.c_str(), file.c_str())); },
       "a symbolic link lies on its path"},
      {"a link to the store in place of the file",
       [&] { ASSERT_EQ(0, symlink(service.StorePath().c_str(), file.c_str())); },
       "a symbolic link lies on its path"},
      {"a link in place of the package's folder",
       [&] {
         ASSERT_EQ(0, rmdir(files.c_str()));
         ASSERT_EQ(0, symlink(dir.File("package/elsewhere").c_str(), files.c_str()));
       },
       "a symbolic link lies on its path"},
      {"a FIFO in place of the file", [&] { ASSERT_EQ(0, mkfifo(file.c_str(), 0600)); },
       "it is no longer a regular file"},
      {"another file in place of the file", [&] { dir.Write("package/files/bracket.glb", "glTF"); },
       "it has 4 bytes, the import recorded " + std::to_string(glb.size())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    c.swap();
    QORTestHttpAnswer view = Get(service, "/objects/" + bracket + "/view.glb");
    EXPECT_EQ(404, view.status);
    EXPECT_EQ(std::string::npos, view.body.find(secret.substr(0, 64))) << "the secret is out";
    QORTestHttpAnswer download = Get(service, "/objects/" + bracket + "/files/VisualizationFile/1");
    EXPECT_EQ(404, download.status);
    EXPECT_EQ(std::string::npos, download.body.find(secret.substr(0, 64))) << "the secret is out";
    const std::string reason =
        "The visualization file files/bracket.glb has changed since the import (" + c.why + ").";
    EXPECT_NE(std::string::npos, view.body.find(reason)) << view.body;
    EXPECT_NE(std::string::npos, Get(service, "/objects/" + bracket).body.find(reason));
    ASSERT_EQ(0, system(("rm -rf '" + files + "' && mkdir '" + files + "'").c_str()));
  }

  // No view is made from a part file reached through a link.
  ASSERT_EQ(0, symlink((dir.File("package/files.real") + "/clamp.QORPart").c_str(),
                       (files + "/clamp.QORPart").c_str()));
  std::string page = Get(service, "/objects/" + clamp).body;
  EXPECT_NE(std::string::npos,
            page.find("The part file files/clamp.QORPart has changed since the import (a "
                      "symbolic link lies on its path), so no 3D view can be made."))
      << page;
  struct stat st;
  EXPECT_NE(0, stat((service.FilesDir() + "/views/" + clamp + ".hvl").c_str(), &st));
}

// A view is sent from its file a piece at a time: readers that take nothing
// cost the service no more than a piece each, whatever the file's size, and
// a reader that takes it all gets every byte. Before, each request held the
// whole file (8 readers of 400 MB took the service to 6.5 GB).
TEST_F(StorePages, ViewsAreSentInPiecesWhateverTheirSize) {
  std::string pattern;
  for (int i = 0; pattern.size() < (3 << 20) + 17; ++i) pattern += std::to_string(i) + ",";
  std::string big = dir.File("big.glb");
  ASSERT_EQ(0, truncate(dir.Write("big.glb", "").c_str(), 256 << 20));
  std::string huge = QORWriteFileLargerThanMemory(dir, "huge.glb");
  ASSERT_FALSE(huge.empty());
  struct Case {
    const char* label;
    const char* id;
    std::string file;
    int readers;
  };
  const Case kCases[] = {
      {"a file of 256 MiB, eight readers", "20000000000000000000000000000001", big, 8},
      {"a file larger than memory, two readers", "20000000000000000000000000000002", huge, 2},
  };
  long before = MemoryOf(service.Pid()).peak;
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Object(c.id, c.label, "package");
    File(c.id, "VisualizationFile", "files/view.glb", c.file);
    for (int i = 0; i < c.readers; ++i) {
      readers.emplace_back(new RawConnection(service.Port()));
      ASSERT_TRUE(readers.back()->Send(
          RequestHead(service, "GET", std::string("/objects/") + c.id + "/view.glb", {})));
      // The answer has begun: the service is sending the file.
      EXPECT_TRUE(readers.back()->Readable(10000));
    }
  }
  if (kMemoryIsMeasured) {
    EXPECT_LT(MemoryOf(service.Pid()).peak - before, 32 * 1024) << "KiB more at the peak";
  }
  const char* id = "20000000000000000000000000000003";
  Object(id, "Patterned view", "package");
  File(id, "VisualizationFile", "files/view.glb", dir.Write("pattern.glb", pattern));
  QORTestHttpAnswer whole = Get(service, std::string("/objects/") + id + "/view.glb");
  EXPECT_EQ(200, whole.status);
  EXPECT_EQ(std::to_string(pattern.size()), whole.Header("Content-Length"));
  EXPECT_TRUE(whole.body == pattern) << "the file's bytes, in order";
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

// The sample part placed "copies" times side by side in one compound: a
// part file of a few bytes a copy that takes long to convert (the sample's
// shape meshed and written once per copy), as a hostile part would.
std::string ManyCopiesOfTheSample(int copies) {
  std::string part = QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart");
  const std::string locations = "Locations 2\n", curves = "Curve2ds";
  const std::string compound = "Co\n\n1100000\n+2 0 *";
  size_t at = part.find(locations), end = part.find(curves), top = part.find(compound);
  if (at == std::string::npos || end == std::string::npos || top == std::string::npos) return "";
  std::string moved, refs;
  for (int i = 0; i < copies; ++i) {
    char location[160];
    snprintf(location, sizeof location, "1\n 1 0 0 %d\n 0 1 0 %d\n 0 0 1 0\n", (i % 300) * 20,
             (i / 300) * 20);
    moved += location;
    refs += "+2 " + std::to_string(3 + i) + " ";
  }
  return part.substr(0, at) + "Locations " + std::to_string(2 + copies) + "\n" +
         part.substr(at + locations.size(), end - at - locations.size()) + moved +
         part.substr(end, top - end) + "Co\n\n1100000\n" + refs + "*" +
         part.substr(top + compound.size());
}

// The processes whose parent is "pid", by their names.
std::vector<std::string> ChildrenOf(pid_t pid) {
  std::vector<std::string> names;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    std::string stat = QORReadProcFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (atoi(stat.c_str() + close + 4) == pid)  // ") S PPID"
      names.push_back(stat.substr(open + 1, close - open - 1));
  }
  if (proc) closedir(proc);
  return names;
}

// A conversion runs apart from the service, within its limits: a part that
// takes long to convert holds up no other page (before, every page with a
// view made from a part waited for it), a second such part takes the second
// place, a third waits for none, and the conversion is ended at its time.
TEST(StorePagesConversions, AHostilePartSlowsNoOtherPage) {
  QORStorageServiceFixture service({"--conversion-seconds", "2"});
  ASSERT_TRUE(service.Started()) << service.Error();
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
  QORTempDir dir;
  std::string hostile = ManyCopiesOfTheSample(100000);
  ASSERT_FALSE(hostile.empty());
  auto part = [&](const std::string& id, const std::string& name, const std::string& bytes) {
    std::string path = dir.Write(name, bytes);
    QORPLMStore::Statement insert(*store,
                                  "INSERT INTO plm_objects (physical_id, type, title, origin) "
                                  "VALUES (?1, 'Component', ?2, 'package')");
    ASSERT_HR(S_OK, insert.Bind(1, id).Bind(2, name).Run());
    QORPLMStore::Statement file(*store,
                                "INSERT INTO plm_object_files (physical_id, role, position, "
                                "filename, size, md5, stored_name) VALUES (?1, 'AuthoringFile', "
                                "1, ?2, ?3, '', ?4)");
    file.Bind(1, id).Bind(2, name).Bind(3, static_cast<int64_t>(bytes.size()));
    ASSERT_HR(S_OK, file.Bind(4, path).Run());
  };
  const std::string sample = QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart");
  part("30000000000000000000000000000001", "kept.QORPart", sample);
  part("30000000000000000000000000000002", "hostile.QORPart", hostile);
  part("30000000000000000000000000000003", "hostile-too.QORPart", hostile);
  part("30000000000000000000000000000004", "waiting.QORPart", sample);
  const std::string kept = "/objects/30000000000000000000000000000001";
  ASSERT_NE(std::string::npos, Get(service, kept).body.find("data-model=")) << "made and kept";

  std::atomic<int> answered{0};
  std::string hostilePage, hostileTooPage;
  std::thread first([&] {
    hostilePage = Get(service, "/objects/30000000000000000000000000000002").body;
    ++answered;
  });
  for (int i = 0; i < 1000 && ChildrenOf(service.Pid()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(std::vector<std::string>{"qor-view-conver"}, ChildrenOf(service.Pid()));
  std::thread second([&] {
    hostileTooPage = Get(service, "/objects/30000000000000000000000000000003").body;
    ++answered;
  });
  for (int i = 0; i < 1000 && ChildrenOf(service.Pid()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(2u, ChildrenOf(service.Pid()).size()) << "two conversions at once";

  // Answered while both conversions go on.
  EXPECT_NE(std::string::npos, Get(service, kept).body.find("data-model="));
  EXPECT_EQ(200, Get(service, kept + "/view.glb").status);
  EXPECT_EQ(200, Get(service, "/").status);
  EXPECT_NE(std::string::npos,
            Get(service, "/objects/30000000000000000000000000000002")
                .body.find("The 3D view is being made from the part file hostile.QORPart; reload "
                           "the page in a moment to see it."));
  QORTestHttpAnswer busy = Get(service, "/objects/30000000000000000000000000000004/view.glb");
  EXPECT_EQ(503, busy.status);
  EXPECT_EQ("5", busy.Header("Retry-After"));
  EXPECT_NE(std::string::npos, busy.body.find("Other 3D views are being made just now"));
  EXPECT_EQ(0, answered.load()) << "the conversions were still under way";

  first.join();
  second.join();
  const std::string ended =
      "The part file hostile.QORPart could not be converted into a 3D view: it took longer than "
      "2 seconds, the most a conversion may take.";
  EXPECT_NE(std::string::npos, hostilePage.find(ended)) << hostilePage;
  EXPECT_TRUE(ChildrenOf(service.Pid()).empty()) << "no conversion is left running";
  // Its place is free again.
  EXPECT_NE(std::string::npos,
            Get(service, "/objects/30000000000000000000000000000004").body.find("data-model="));
}

// A conversion that needs more memory than it may map ends, and the page
// says so.
TEST(StorePagesConversions, AConversionEndsAtItsMemoryLimit) {
  if (!kMemoryIsMeasured) GTEST_SKIP() << "a sanitizer build converts without a memory limit";
  QORStorageServiceFixture service({"--conversion-memory", "64"});
  ASSERT_TRUE(service.Started()) << service.Error();
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
  QORTempDir dir;
  std::string path =
      dir.Write("bolt.QORPart", QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
  ASSERT_HR(S_OK, store->Exec("INSERT INTO plm_objects (physical_id, type, title, origin) VALUES "
                              "('40000000000000000000000000000001', 'Component', 'Bolt', "
                              "'package')"));
  QORPLMStore::Statement file(*store,
                              "INSERT INTO plm_object_files (physical_id, role, position, "
                              "filename, size, md5, stored_name) VALUES "
                              "('40000000000000000000000000000001', 'AuthoringFile', 1, "
                              "'bolt.QORPart', 7731, '', ?1)");
  ASSERT_HR(S_OK, file.Bind(1, path).Run());
  std::string page = Get(service, "/objects/40000000000000000000000000000001").body;
  EXPECT_NE(std::string::npos,
            page.find("The part file bolt.QORPart could not be converted into a 3D view: it needs "
                      "more memory than the 64 MiB a conversion may use."))
      << page;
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

// The assets go out gzipped to a client that takes it, tagged, and are not
// sent again to a client that holds them.
TEST_F(StorePages, AssetsGoOutCompressedAndAreNotSentTwice) {
  const std::string three = QORReadFile("/usr/share/javascript/three/three.min.js");
  ASSERT_GT(three.size(), 100000u);
  const std::string url = service.Url("/assets/three/three.min.js");
  QORTestHttpAnswer plain = QORTestHttp({"GET", url});
  ASSERT_EQ(200, plain.status);
  EXPECT_EQ(three, plain.body);
  EXPECT_EQ("", plain.Header("Content-Encoding"));
  EXPECT_EQ("private, no-cache", plain.Header("Cache-Control"));
  EXPECT_EQ("Accept-Encoding", plain.Header("Vary"));
  EXPECT_EQ(kPolicy, plain.Header("Content-Security-Policy"));
  const std::string etag = plain.Header("ETag");
  ASSERT_EQ(34u, etag.size()) << etag;
  const std::string gzipEtag = etag.substr(0, 33) + "-gzip\"";

  QORTestHttpAnswer gzipped = QORTestHttp({"GET", url, {"Accept-Encoding: gzip, deflate, br"}});
  ASSERT_EQ(200, gzipped.status);
  EXPECT_EQ("gzip", gzipped.Header("Content-Encoding"));
  EXPECT_EQ(gzipEtag, gzipped.Header("ETag"));
  EXPECT_EQ("text/javascript; charset=utf-8", gzipped.Header("Content-Type"));
  EXPECT_LT(gzipped.body.size(), three.size() / 3);
  EXPECT_EQ(three, Gunzip(gzipped.body));

  struct Case {
    const char* label;
    std::vector<std::string> headers;
    long status;
  };
  const Case kCases[] = {
      {"the tag it holds", {"If-None-Match: " + etag}, 304},
      {"the compressed form's tag", {"If-None-Match: " + gzipEtag, "Accept-Encoding: gzip"}, 304},
      {"among others, weak", {"If-None-Match: \"0ld\", W/" + etag}, 304},
      {"another tag", {"If-None-Match: \"0ld\""}, 200},
      {"gzip refused", {"Accept-Encoding: gzip;q=0"}, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = QORTestHttp({"GET", url, c.headers});
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.status == 304 ? "" : three, answer.body);
    EXPECT_FALSE(answer.Header("ETag").empty());
    EXPECT_EQ("private, no-cache", answer.Header("Cache-Control"));
  }
}

// A file of the pages that changes is read again, with a tag of its own.
TEST(StorePagesOptions, AnAssetThatChangedIsReadAgain) {
  QORTempDir dir;
  std::string pages = dir.File("pages");
  for (const char* name : {"style.css", "viewer.js", "icon.svg"})
    dir.Write(std::string("pages/") + name,
              QORReadFile(QORSourceDir() + "/tools/storage-service/web-assets/" + name));
  QORStorageServiceFixture service({"--pages", pages});
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTestHttpAnswer first = Get(service, "/assets/style.css");
  ASSERT_EQ(200, first.status);
  dir.Write("pages/style.css", "body { color: teal; }\n");
  QORTestHttpAnswer again = QORTestHttp(
      {"GET", service.Url("/assets/style.css"), {"If-None-Match: " + first.Header("ETag")}});
  EXPECT_EQ(200, again.status);
  EXPECT_EQ("body { color: teal; }\n", again.body);
  EXPECT_NE(first.Header("ETag"), again.Header("ETag"));
}

// Each page as JSON, by its ".json" address or by Accept; the list as CSV
// too; the answers that cannot be given as the service's JSON errors.
TEST_F(StorePages, PagesAreThereAsData) {
  Object("A1000000000000000000000000000001", "Hex bolt M10x40");
  Object("A1000000000000000000000000000002", "Wing nut M6", "package", "Component",
         "2027-01-01T00:00:00.000Z");
  const std::string browser = "Accept: text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> headers;
    long status;
    const char* type;
  };
  const Case kCases[] = {
      {"the list by Accept", "/", {"Accept: application/json"}, 200, "application/json"},
      {"the list at its address", "/objects.json", {browser}, 200, "application/json"},
      {"the list as CSV by Accept",
       "/",
       {"Accept: text/csv"},
       200,
       "text/csv; charset=utf-8; header=present"},
      {"the list as CSV at its address",
       "/objects.csv",
       {},
       200,
       "text/csv; charset=utf-8; header=present"},
      {"a browser's Accept", "/", {browser}, 200, "text/html; charset=utf-8"},
      {"any type", "/", {"Accept: */*"}, 200, "text/html; charset=utf-8"},
      {"JSON below HTML",
       "/",
       {"Accept: application/json;q=0.5, text/html"},
       200,
       "text/html; charset=utf-8"},
      {"an object by Accept",
       "/objects/A1000000000000000000000000000001",
       {"Accept: application/json"},
       200,
       "application/json"},
      {"an object at its address",
       "/objects/A1000000000000000000000000000001.json",
       {},
       200,
       "application/json"},
      {"no CSV of an object",
       "/objects/A1000000000000000000000000000001",
       {"Accept: text/csv"},
       200,
       "text/html; charset=utf-8"},
      {"no such object", "/objects/NOPE.json", {}, 404, "application/json"},
      {"no such page", "/objects.json?page=2", {}, 404, "application/json"},
      {"no such column", "/objects.csv?sort=weight", {}, 400, "application/json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = QORTestHttp({"GET", service.Url(c.path), c.headers});
    EXPECT_EQ(c.status, answer.status) << answer.body;
    EXPECT_EQ(c.type, answer.Header("Content-Type"));
    EXPECT_EQ(kPolicy, answer.Header("Content-Security-Policy"));
  }
  EXPECT_EQ("Accept, Accept-Encoding", Get(service, "/").Header("Vary"));

  json list = Parse(Get(service, "/objects.json?q=m&sort=title").body);
  EXPECT_EQ("m", list["q"]);
  EXPECT_EQ(nullptr, list["origin"]);
  EXPECT_EQ("title", list["sort"]);
  EXPECT_EQ(2, list["total"]);
  EXPECT_EQ(1, list["pages"]);
  EXPECT_EQ(nullptr, list["next"]);
  ASSERT_EQ(2u, list["objects"].size());
  const json& bolt = list["objects"][0];
  EXPECT_EQ("A1000000000000000000000000000001", bolt["id"]);
  EXPECT_EQ("Hex bolt M10x40", bolt["label"]);
  EXPECT_EQ("ORV-A1000000000000000000000000000001", bolt["import_id"]);
  EXPECT_EQ(nullptr, bolt["external_id"]);
  EXPECT_EQ("/objects/A1000000000000000000000000000001", bolt["url"]);
  EXPECT_EQ("2027-01-01T00:00:00.000Z", list["objects"][1]["imported"]);

  json error = Parse(Get(service, "/objects.json?sort=weight").body);
  EXPECT_EQ("bad_request", error["error"]);
  EXPECT_EQ(
      "The list cannot be sorted by \"weight\": give one of title, type, origin, import_id "
      "and imported, with a \"-\" before it for the descending order.",
      error["error_description"]);
  EXPECT_EQ("not_found", Parse(Get(service, "/objects/NOPE.json").body)["error"]);
}

// Texts of the store that are not valid UTF-8 go out with U+FFFD in their
// place, in JSON and in CSV (a store on PostgreSQL holds none: it refuses
// them); CSV quotes what it must and changes nothing else: a script reads
// each value back as it was stored.
TEST_F(StorePages, TheListAsCsvQuotesWhatItMust) {
  struct Case {
    const char* label;
    std::string title;
    std::string field;  // in the CSV
    std::string json;   // the label in JSON
    bool utf8 = true;   // whether "title" is UTF-8
  };
  const Case kCases[] = {
      {"plain", "Hex bolt M8", "Hex bolt M8", "Hex bolt M8"},
      {"a comma", "Bolt, hex", "\"Bolt, hex\"", "Bolt, hex"},
      {"quotes", "Bolt \"long\"", "\"Bolt \"\"long\"\"\"", "Bolt \"long\""},
      {"a line break", "Bolt\r\nlong", "\"Bolt\r\nlong\"", "Bolt\r\nlong"},
      {"a formula stays itself", "=HYPERLINK(\"x\")", "\"=HYPERLINK(\"\"x\"\")\"",
       "=HYPERLINK(\"x\")"},
      {"a minus stays itself", "-M8 washer", "-M8 washer", "-M8 washer"},
      {"UTF-8", "Sechskantschraube \xC3\xA4", "Sechskantschraube \xC3\xA4",
       "Sechskantschraube \xC3\xA4"},
      {"a byte that is no UTF-8", "Bolt \xFF", "Bolt \xEF\xBF\xBD", "Bolt \xEF\xBF\xBD", false},
      {"an overlong form", "Bolt \xC0\xAF", "Bolt \xEF\xBF\xBD\xEF\xBF\xBD", "", false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (!c.utf8 && QORTestOnPostgres()) continue;
    char id[33];
    snprintf(id, sizeof id, "C%031d", ++n);
    Object(id, c.title, "package", "Component", "2027-01-01T00:00:00.000Z");
    QORTestHttpAnswer csv = Get(service, std::string("/objects.csv?q=") + id);
    ASSERT_EQ(200, csv.status) << csv.body;
    EXPECT_EQ("attachment; filename=\"objects.csv\"", csv.Header("Content-Disposition"));
    EXPECT_EQ("id,title,type,origin,import_id,imported\r\n" + std::string(id) + "," + c.field +
                  ",Component,package,,2027-01-01T00:00:00.000Z\r\n",
              csv.body);
    json page = Parse(Get(service, std::string("/objects/") + id + ".json").body);
    ASSERT_FALSE(page.is_discarded()) << "valid JSON whatever the store holds";
    if (!c.json.empty()) {
      EXPECT_EQ(c.json, page["object"]["label"]);
    }
  }
}

// ?sort takes the name of a column of the list, never SQL; the headings, the
// pages and the filter keep it.
TEST_F(StorePages, TheListSortsByAKnownColumnOnly) {
  Object("B1000000000000000000000000000001", "anchor", "web", "Washer", "2027-01-01T00:00:01.000Z");
  Object("B1000000000000000000000000000002", "Bracket", "package", "Angle",
         "2027-01-01T00:00:02.000Z");
  Object("B1000000000000000000000000000003", "clip", "web", "Bolt", "2027-01-01T00:00:03.000Z");
  struct Case {
    const char* label;
    std::string query;
    long status;
    std::vector<std::string> titles;
  };
  const Case kCases[] = {
      {"newest first unless told", "", 200, {"clip", "Bracket", "anchor"}},
      {"by title", "?sort=title", 200, {"anchor", "Bracket", "clip"}},
      {"by title, descending", "?sort=-title", 200, {"clip", "Bracket", "anchor"}},
      {"by type", "?sort=type", 200, {"Bracket", "clip", "anchor"}},
      {"by origin", "?sort=origin", 200, {"Bracket", "clip", "anchor"}},
      {"by import identifier", "?sort=-import_id", 200, {"clip", "anchor", "Bracket"}},
      {"oldest first", "?sort=imported", 200, {"anchor", "Bracket", "clip"}},
      {"no such column", "?sort=size", 400, {}},
      {"SQL is no column", "?sort=title%3B%20DROP%20TABLE%20plm_objects", 400, {}},
      {"a column in another case", "?sort=Title", 400, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTestHttpAnswer answer = Get(service, "/" + c.query);
    ASSERT_EQ(c.status, answer.status) << answer.body;
    if (c.status != 200) {
      EXPECT_NE(std::string::npos, answer.body.find("The list cannot be sorted by"));
      continue;
    }
    std::vector<std::string> titles;
    std::regex row("<tr><td><a href=\"/objects/[0-9A-F]+\">([^<]*)</a>");
    for (std::sregex_iterator it(answer.body.begin(), answer.body.end(), row), end; it != end; ++it)
      titles.push_back((*it)[1]);
    EXPECT_EQ(c.titles, titles);
  }
  EXPECT_EQ(3, Parse(Get(service, "/objects.json").body)["total"]) << "the table is still there";

  std::string page = Get(service, "/?q=%20&sort=-title").body;
  EXPECT_NE(
      std::string::npos,
      page.find("<th scope=\"col\" aria-sort=\"descending\"><a href=\"/?q=%20&amp;sort=title\">"
                "Title</a>"))
      << "a click on the sorted column turns the order round\n"
      << page;
  EXPECT_NE(std::string::npos, page.find("<th scope=\"col\"><a href=\"/?q=%20\">Imported</a>"))
      << "and on another sorts by it, Imported newest first (the order unless told)";
  EXPECT_NE(std::string::npos, page.find("<input type=\"hidden\" name=\"sort\" value=\"-title\">"));
  EXPECT_NE(std::string::npos, page.find("href=\"/objects.csv?q=%20&amp;sort=-title\""));
}

// The trail follows first parents up, stops where they loop back, and is
// bounded for a chain deeper than a page should show.
TEST_F(StorePages, TheTrailIsBoundedAndStopsAtALoop) {
  Object("D0000000000000000000000000000000", "Top <b>assembly</b>", "package", "Product");
  for (int i = 1; i <= 70; ++i) {
    char id[33], parent[33];
    snprintf(id, sizeof id, "D%031d", i);
    snprintf(parent, sizeof parent, "D%031d", i - 1);
    Object(id, "Level " + std::to_string(i), "package");
    Link(parent, id, 1);
  }
  Object("E0000000000000000000000000000001", "Loop A", "package");
  Object("E0000000000000000000000000000002", "Loop B", "package");
  Link("E0000000000000000000000000000001", "E0000000000000000000000000000002", 1);
  Link("E0000000000000000000000000000002", "E0000000000000000000000000000001", 1);

  std::string near = Get(service, "/objects/D0000000000000000000000000000002").body;
  EXPECT_NE(std::string::npos,
            near.find("<ol>\n<li><a href=\"/objects/D0000000000000000000000000000000\">Top "
                      "&lt;b&gt;assembly&lt;/b&gt;</a></li>\n<li><a "
                      "href=\"/objects/D0000000000000000000000000000001\">Level 1</a></li>\n<li "
                      "aria-current=\"page\">Level 2</li>\n</ol>"))
      << near;
  json deep = Parse(Get(service, "/objects/D0000000000000000000000000000070.json").body);
  EXPECT_EQ(true, deep["trail"]["cut"]);
  ASSERT_EQ(64u, deep["trail"]["above"].size());
  EXPECT_EQ("Level 6", deep["trail"]["above"][0]["label"]);
  EXPECT_NE(std::string::npos,
            Get(service, "/objects/D0000000000000000000000000000070")
                .body.find("<li><span title=\"more parents lie above\">&hellip;"));

  std::string loop = Get(service, "/objects/E0000000000000000000000000000001").body;
  EXPECT_NE(std::string::npos,
            loop.find("<li><a href=\"/objects/E0000000000000000000000000000002\">"
                      "Loop B</a></li>\n<li aria-current=\"page\">Loop A</li>"))
      << loop;
  EXPECT_NE(std::string::npos,
            loop.find("The parents of Loop B lead back down here; the way up stops there."));
}

// Each child names the part it places, with the address of that part's
// view for its picture where one can be drawn now; no conversion is
// started for a picture.
TEST_F(StorePages, ChildrenNameTheirPartsAndTheirPictures) {
  const std::string root = "F0000000000000000000000000000000";
  Object(root, "Fixture plate", "package", "Product");
  struct Part {
    const char* instance;
    const char* id;
    const char* name;
    const char* role;  // of its one file; "" for none
    std::string file;
    const char* picture;  // the picture cell, or the reason in its title
  };
  std::string glb = dir.Write("view.glb", QORReadFile(QORSourceDir() + "/samples/part/bolt.hvl"));
  std::string part =
      dir.Write("part.QORPart", QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
  std::string large = dir.Write("large.glb", "");
  ASSERT_EQ(0, truncate(large.c_str(), 9 << 20));
  const Part kParts[] = {
      {"Pin.1", "F0000000000000000000000000000001", "Dowel <pin>", "VisualizationFile", glb,
       "data-model=\"/objects/F0000000000000000000000000000001/view.glb\""},
      {"Screw.1", "F0000000000000000000000000000002", "Screw", "AuthoringFile", part,
       "title=\"The 3D view has not been made yet from the part file files/a.QORPart.\""},
      {"Plate.1", "F0000000000000000000000000000003", "Plate", "VisualizationFile", large,
       "title=\"Its 3D view is too large for a picture here.\""},
      {"Sheet.1", "F0000000000000000000000000000004", "Sheet", "", "",
       "title=\"This object has no visualization file, and no authoring part file to make one "
       "from.\""},
  };
  int position = 0;
  for (const Part& p : kParts) {
    std::string instance = std::string("F1") + (p.id + 2);
    Object(instance, p.instance, "package", "Instance");
    Object(p.id, p.name, "package");
    if (*p.role) File(p.id, p.role, "files/a.QORPart", p.file);
    Link(root, instance, ++position);
    QORPLMStore::Statement reference(*store,
                                     "INSERT INTO plm_links (parent_id, child_id, kind, position) "
                                     "VALUES (?1, ?2, 'reference', 1)");
    ASSERT_HR(S_OK, reference.Bind(1, instance).Bind(2, p.id).Run());
  }
  std::string page = Get(service, "/objects/" + root).body;
  for (const Part& p : kParts) {
    SCOPED_TRACE(p.instance);
    size_t row = page.find(std::string(">") + p.instance + "</a>");
    ASSERT_NE(std::string::npos, row) << page;
    std::string line =
        page.substr(page.rfind("<tr>", row), page.find("</tr>", row) - page.rfind("<tr>", row));
    EXPECT_NE(std::string::npos, line.find(p.picture)) << line;
    EXPECT_NE(std::string::npos,
              line.find("<a href=\"/objects/" + std::string(p.id) + "\">" +
                        (std::string(p.name) == "Dowel <pin>" ? "Dowel &lt;pin&gt;" : p.name) +
                        "</a> <span class=\"type\">Component</span>"))
        << line;
  }
  EXPECT_EQ(1u, Count(page, "<canvas class=\"thumb\""));
  EXPECT_NE(std::string::npos, page.find("aria-label=\"Picture of Dowel &lt;pin&gt;\""));
  EXPECT_NE(std::string::npos, page.find("<script src=\"/assets/viewer.js\" defer>"))
      << "a picture to draw brings the scripts";
  struct stat st;
  EXPECT_NE(0,
            stat((service.FilesDir() + "/views/F0000000000000000000000000000002.hvl").c_str(), &st))
      << "no view was made for a picture";

  json children = Parse(Get(service, "/objects/" + root + ".json").body)["children"];
  EXPECT_EQ(4, children["total"]);
  EXPECT_EQ("Dowel <pin>", children["items"][0]["places"]["label"]);
  EXPECT_EQ("/objects/F0000000000000000000000000000001/view.glb",
            children["items"][0]["picture_view"]);
  EXPECT_EQ(nullptr, children["items"][1]["picture_view"]);
}

}  // namespace
