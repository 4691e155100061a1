// The store pages in a real browser: headless Chromium against the service
// after the sample imports (the bolt through the web import, the bolted
// joint through the batch server), as a person would see them.
//
// QOR_PAGE_SHOTS=DIR keeps the screenshots the tests take in DIR (the
// README's picture of an object page is made so: ./run screenshots).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "QORBrowser.h"
#include "QORStorageServiceFixture.h"

namespace {

using json = nlohmann::json;

const char kContext[] = "PartCurator.Kestrel Works.Common Space";
const char kBoltTitle[] = "Hexagon head bolt M8x30";
const char kHostileTitle[] =
    "Stud <script>alert('owned')</script><img src=x onerror=\"window.owned=1\"> & \"co\"";

// An RGBA picture decoded from a PNG.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  const unsigned char* At(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

bool DecodePng(const std::string& png, Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) != 0;
}

// Keeps a screenshot in $QOR_PAGE_SHOTS, when it is set.
void Keep(const std::string& name, const std::string& png) {
  const char* dir = getenv("QOR_PAGE_SHOTS");
  if (!dir || !*dir) return;
  FILE* out = fopen((std::string(dir) + "/" + name).c_str(), "wb");
  ASSERT_NE(nullptr, out) << dir;
  fwrite(png.data(), 1, png.size(), out);
  fclose(out);
}

// The service with the demo's imports, and a browser.
class StorePagesInABrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    shared->Import();
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(shared->service.Started()) << shared->service.Error();
    ASSERT_TRUE(shared->error.empty()) << shared->error;
    ASSERT_TRUE(browser.Started()) << browser.Error();
    // Once, as a person would: the login URL that the service printed.
    ASSERT_TRUE(browser.Open(shared->service.LoginUrl())) << browser.Error();
  }

  // The physical identifier of the first object listed for "query".
  std::string Find(const std::string& query) {
    json id;
    EXPECT_TRUE(browser.Open(Url("/?q=" + query))) << browser.Error();
    EXPECT_TRUE(
        browser.Evaluate("(document.querySelector('table.objects tbody a') || {href: "
                         "''}).href.split('/objects/')[1] "
                         "|| ''",
                         id))
        << browser.Error();
    return id.is_string() ? id.get<std::string>() : "";
  }
  static std::string Url(const std::string& path) { return shared->service.Url(path); }

  // Waits until the 3D view has loaded its part or given up; gives its state.
  std::string ViewState() {
    json state;
    EXPECT_TRUE(browser.Evaluate(
        "new Promise(resolve => {"
        "  const view = document.getElementById('view');"
        "  if (!view) return resolve('no view');"
        "  const settled = () => view.dataset.state !== 'loading';"
        "  const done = () => requestAnimationFrame(() => requestAnimationFrame(() =>"
        "      resolve(view.dataset.state + ': ' + "
        "document.getElementById('view-status').textContent)));"
        "  if (settled()) return done();"
        "  view.addEventListener('viewstate', done);"
        "})",
        state))
        << browser.Error();
    return state.is_string() ? state.get<std::string>() : "";
  }

  // A screenshot of the 3D view, and how many of its pixels differ clearly
  // from the background seen in its corner.
  void ViewPixels(const std::string& shotName, double& partShare, std::string& background) {
    json box;
    ASSERT_TRUE(browser.Evaluate(
        "(() => { const r = document.getElementById('view').getBoundingClientRect();"
        "  return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; })()",
        box))
        << browser.Error();
    std::string png;
    ASSERT_TRUE(browser.Screenshot(png, box[0], box[1], box[2], box[3])) << browser.Error();
    Keep(shotName, png);
    Picture picture;
    ASSERT_TRUE(DecodePng(png, picture));
    ASSERT_GT(picture.width, 100);
    const unsigned char* corner = picture.At(6, 6);
    char text[32];
    snprintf(text, sizeof text, "%d,%d,%d", corner[0], corner[1], corner[2]);
    background = text;
    long differing = 0;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        const unsigned char* p = picture.At(x, y);
        int d = abs(p[0] - corner[0]) + abs(p[1] - corner[1]) + abs(p[2] - corner[2]);
        if (d > 40) ++differing;
      }
    partShare = double(differing) / (double(picture.width) * picture.height);
  }

  struct Shared {
    QORTempDir dir;
    QORStorageServiceFixture service;
    std::string error;
    void Run(const std::vector<std::string>& args) {
      std::vector<std::string> argv = {QORBinaryDir() + "/qortyx"};
      argv.insert(argv.end(), args.begin(), args.end());
      QORProgramResult r = QORRunProgram(argv);
      if (r.exitStatus != 0) error += "qortyx " + args[0] + " failed:\n" + r.out + r.err;
    }
    void WebImport(const std::string& importId, const std::string& title) {
      std::string part = dir.path() + "/" + importId;
      for (const char* name :
           {"bolt.QORPart", "bolt.hvl", "bolt.stp", "bolt.vkzprt", "bolt_timestamp.csv"})
        dir.Write(importId + "/" + name,
                  QORReadFile(QORSourceDir() + "/samples/part/" + std::string(name)));
      Run({"-Url", service.Url(), "import-web", "--import-id", importId, "--title", title,
           "--description", "Hexagon head bolt ISO 4017 M8x30, steel", "--part",
           part + "/bolt.QORPart", "--hvl", part + "/bolt.hvl", "--step", part + "/bolt.stp",
           "--vkz", part + "/bolt.vkzprt", "--metadata", part + "/bolt_timestamp.csv"});
    }
    void Import() {
      if (!service.Started()) return;
      QORScopedEnv home("QOR_HOME", dir.File("home").c_str());
      QORScopedEnv store("QOR_PLM_STORE", service.StorePath().c_str());
      QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
      WebImport("ORV-BOLT-M8X30-2201", kBoltTitle);
      WebImport("ORV-STUD-M6-0042", kHostileTitle);
      Run({"import-package", QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml"});
      // A package whose component carries its authoring part file only.
      dir.Write("clamp/files/clamp-screw.QORPart",
                QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
      dir.Write("clamp/clamp.kvdx.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<Package format=\"KVDX\" version=\"1\" rootRefs=\"ref-clamp\">\n"
                "  <Reference id=\"ref-clamp\" type=\"Component\" name=\"Clamp screw M8\">\n"
                "    <UniqueID External=\"ORV-PRT-CLAMP-M8\"/>\n"
                "    <File name=\"files/clamp-screw.QORPart\" role=\"AuthoringFile\""
                " format=\"QORPart\"/>\n"
                "  </Reference>\n</Package>\n");
      Run({"import-package", dir.File("clamp/clamp.kvdx.xml")});
    }
  };
  static Shared* shared;
  QORBrowser browser;
};

StorePagesInABrowser::Shared* StorePagesInABrowser::shared = nullptr;

TEST_F(StorePagesInABrowser, ListShowsTheSampleObjects) {
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> titles;  // in the order shown, newest first
  };
  const Case kCases[] = {
      {"web imports", "/?origin=web", {kHostileTitle, kBoltTitle}},
      {"the bolted joint's components",
       "/?origin=package&q=ISO",
       {"Hex nut ISO 4032 M8 data sheet", "Hex nut ISO 4032 M8",
        "Plain washer ISO 7089 8 data sheet", "Plain washer ISO 7089 8",
        "Hex bolt ISO 4017 M8x40 data sheet", "Hex bolt ISO 4017 M8x40"}},
      {"by an external identifier", "/?q=ORV-ASM-BJ", {"Bolted joint M8"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(browser.Open(Url(c.path))) << browser.Error();
    json titles;
    ASSERT_TRUE(
        browser.Evaluate("[...document.querySelectorAll('table.objects tbody tr td:first-child')]"
                         ".map(cell => cell.textContent)",
                         titles))
        << browser.Error();
    EXPECT_EQ(json(c.titles), titles);
    EXPECT_EQ(std::vector<std::string>(), browser.Problems());
  }
  // All of it: 2 web objects, 10 of the bolted joint, 1 of the clamp.
  ASSERT_TRUE(browser.Open(Url("/"))) << browser.Error();
  json count;
  ASSERT_TRUE(browser.Evaluate("document.querySelector('.count').textContent", count));
  EXPECT_EQ("Objects 1\u201313 of 13", count);
}

// A browser that has not logged in sees only that it must; the login URL
// lets it in, with a cookie that the pages' scripts cannot read.
TEST_F(StorePagesInABrowser, ABrowserGetsInThroughTheLoginUrlOnly) {
  QORBrowser stranger;
  ASSERT_TRUE(stranger.Started()) << stranger.Error();
  ASSERT_TRUE(stranger.Open(Url("/?origin=web"))) << stranger.Error();
  json seen;
  ASSERT_TRUE(stranger.Evaluate("[document.querySelector('h1').textContent, "
                                "document.querySelectorAll('table.objects').length]",
                                seen))
      << stranger.Error();
  EXPECT_EQ(json({"Log in first", 0}), seen);

  ASSERT_TRUE(stranger.Open(shared->service.LoginUrl())) << stranger.Error();
  ASSERT_TRUE(stranger.Evaluate("[location.pathname, document.cookie, "
                                "document.querySelectorAll('table.objects tbody tr').length]",
                                seen))
      << stranger.Error();
  EXPECT_EQ(json({"/", "", 13}), seen) << "the list, and no cookie a script can see";
}

TEST_F(StorePagesInABrowser, HostileTitleShowsAsTextAndRunsNothing) {
  std::string id = Find("ORV-STUD");
  ASSERT_EQ(32u, id.size());
  for (const std::string& path : {std::string("/?q=ORV-STUD"), "/objects/" + id}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(browser.Open(Url(path))) << browser.Error();
    json seen;
    ASSERT_TRUE(
        browser.Evaluate("({ owned: typeof window.owned, "
                         "   markup: document.querySelectorAll('main img, main script').length, "
                         "   text: (document.querySelector('table.objects tbody a') || "
                         "document.querySelector('main h1')).textContent })",
                         seen))
        << browser.Error();
    EXPECT_EQ("undefined", seen["owned"]) << "no handler of the title ran";
    EXPECT_EQ(0, seen["markup"]) << "the title made no element";
    EXPECT_EQ(kHostileTitle, seen["text"]);
    EXPECT_EQ(std::vector<std::string>(), browser.Dialogs());
    EXPECT_EQ(std::vector<std::string>(), browser.Problems());
  }
}

TEST_F(StorePagesInABrowser, ObjectPageShowsThePartIn3D) {
  std::string id = Find("ORV-BOLT-M8X30-2201");
  ASSERT_EQ(32u, id.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + id))) << browser.Error();
  EXPECT_EQ("ready: Drag to orbit, scroll to zoom, right-drag to pan.", ViewState());
  double share = 0;
  std::string background;
  ViewPixels("object-view.png", share, background);
  EXPECT_EQ("238,241,245", background) << "the view's own background in its corner";
  EXPECT_GT(share, 0.03) << "the part covers a good part of the view";
  EXPECT_LT(share, 0.9);
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());

  std::string page;
  ASSERT_TRUE(browser.Screenshot(page, true)) << browser.Error();
  Keep("object-page.png", page);
}

TEST_F(StorePagesInABrowser, PackagePartWithoutVisualizationIsShownConverted) {
  std::string id = Find("ORV-PRT-CLAMP-M8");
  ASSERT_EQ(32u, id.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + id))) << browser.Error();
  EXPECT_EQ("ready: Drag to orbit, scroll to zoom, right-drag to pan.", ViewState());
  double share = 0;
  std::string background;
  ViewPixels("converted-view.png", share, background);
  EXPECT_GT(share, 0.03);
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

TEST_F(StorePagesInABrowser, PackageStructureLinksEveryObject) {
  std::string id = Find("ORV-REP-ISO7089-8");
  ASSERT_EQ(32u, id.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + id))) << browser.Error();
  json tree;
  ASSERT_TRUE(browser.Evaluate(
      "[...document.querySelectorAll('.structure ul.tree li')].map(li => {"
      "  let depth = 0;"
      "  for (let up = li.parentElement.closest('li'); up; up = up.parentElement.closest('li'))"
      "    ++depth;"
      "  return '  '.repeat(depth) + li.firstElementChild.textContent;"
      "})",
      tree))
      << browser.Error();
  json expected = {"Bolted joint M8",
                   "  Hex bolt.1",
                   "    Hex bolt ISO 4017 M8x40",
                   "      Hex bolt ISO 4017 M8x40 data sheet",
                   "  Washer.1",
                   "    Plain washer ISO 7089 8",
                   "      Plain washer ISO 7089 8 data sheet",
                   "  Hex nut.1",
                   "    Hex nut ISO 4032 M8",
                   "      Hex nut ISO 4032 M8 data sheet"};
  EXPECT_EQ(expected, tree);
  json marked;
  ASSERT_TRUE(browser.Evaluate("document.querySelector('.structure .here').textContent", marked));
  EXPECT_EQ("Plain washer ISO 7089 8 data sheet", marked);
  json view;
  ASSERT_TRUE(browser.Evaluate("document.querySelector('.no-view').textContent", view));
  EXPECT_EQ(
      "No 3D view. This object has no visualization file, and no authoring part file to make one "
      "from.",
      view);

  // Up the structure by its links: parent, then the root's page.
  json parent;
  ASSERT_TRUE(browser.Evaluate(
      "document.querySelector('.structure ul.links a').getAttribute('href')", parent));
  ASSERT_TRUE(browser.Open(Url(parent.get<std::string>()))) << browser.Error();
  json heading;
  ASSERT_TRUE(browser.Evaluate("document.querySelector('h1').textContent", heading));
  EXPECT_EQ("Plain washer ISO 7089 8", heading);
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

}  // namespace
