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

// Import puts this into QOR_SECURITY_CONTEXT before it runs the importers, so it applies to the
// web and the package imports alike.
const char kContext[] = "PartCurator.Kestrel Works.Common Space";
const char kBoltTitle[] = "Hexagon head bolt M8x30";
// The form is the one ViewState returns: the view's data-state, a colon, then the text of the
// status line. Comparing with it checks both at once, so a change of the help text on the page
// needs the same change here, including the U+2212 minus sign.
const char kViewReady[] =
    "ready: Drag or press the arrow keys to orbit, scroll or press + and \u2212 to zoom, "
    "right-drag to pan, Home to fit the part.";
// The clamp kit: its jaw's instances fill more than one page of children.
const int kJaws = 55;
// 34 bytes with the newline. The test of a changed file expects that number in the page's text, so
// editing this string means editing the message there and kJawSheetMd5 too.
const char kJawSheet[] = "Clamp jaw, hardened steel, 62 HRC\n";
// Written into the clamp manifest as the sheet's md5 attribute and expected back on the jaw's
// page, followed by "the manifest's".
const char kJawSheetMd5[] = "214410f8b464d069a87ebb1145400e7f";
// Every object of the samples: 2 web imports, 10 of the bolted joint, and
// the kit, its instances, the jaw and the screw.
const int kObjects = 2 + 10 + 1 + kJaws + 1 + 2;
// Three things to escape in one title: a script element, an image whose failing load would set
// window.owned, and an ampersand with double quotes. The quotes also exercise the doubling of
// quotes in the CSV test.
const char kHostileTitle[] =
    "Stud <script>alert('owned')</script><img src=x onerror=\"window.owned=1\"> & \"co\"";

// An RGBA picture decoded from a PNG.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  // Pixels lie row after row without padding, four bytes each. With a width of 100, At(4, 4)
  // points at byte (4 * 100 + 4) * 4 = 1616. Nothing checks the range, so x and y must lie inside
  // the picture, and the pointer holds only until rgba is resized.
  const unsigned char* At(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// Uses libpng's simplified API: the header is read first, which gives the size, then the buffer is
// sized and the pixels are read into it. Returns false for data that is no readable PNG; the
// picture may by then have its size set but no valid pixels.
bool DecodePng(const std::string& png, Picture& picture) {
  // The API requires a zeroed structure with the version filled in before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // Must come after the header is read, which sets the format to the file's own, and before
  // PNG_IMAGE_SIZE, which works out the bytes from it. Asking for RGBA makes libpng convert
  // whatever the file holds to the four bytes a pixel that At counts on.
  image.format = PNG_FORMAT_RGBA;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  // The null background goes with keeping the alpha channel, the row stride of 0 means tightly
  // packed rows, and the null colour map is right because RGBA has none.
  return png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) != 0;
}

// Keeps a screenshot in $QOR_PAGE_SHOTS, when it is set.
void Keep(const std::string& name, const std::string& png) {
  // Unset and empty both mean that nothing is kept, so an ordinary test run writes no pictures.
  const char* dir = getenv("QOR_PAGE_SHOTS");
  if (!dir || !*dir) return;
  // Opened as binary, and the directory must already exist, since fopen does not make one.
  FILE* out = fopen((std::string(dir) + "/" + name).c_str(), "wb");
  // A fatal assertion leaves just this function: the test is marked as failed, but its caller goes
  // on with its other checks.
  ASSERT_NE(nullptr, out) << dir;
  fwrite(png.data(), 1, png.size(), out);
  fclose(out);
}

// The service with the demo's imports, and a browser.
class StorePagesInABrowser : public ::testing::Test {
 protected:
  // Runs once before the first test, because the imports start several programs and their result
  // can serve the whole suite. The price is a shared store: a test that changes something in it
  // must put it back.
  static void SetUpTestSuite() {
    shared = new Shared;
    shared->Import();
  }
  static void TearDownTestSuite() {
    // Destroys the members in reverse order of declaration, so the service goes before the
    // temporary directory that was declared ahead of it.
    delete shared;
    shared = nullptr;
  }
  // Import gathers its failures in a string rather than asserting, and they are reported here,
  // once for each test. A fatal failure here makes GoogleTest skip the test's body, so the tests
  // can take a filled store and a logged-in browser for granted.
  void SetUp() override {
    ASSERT_TRUE(shared->service.Started()) << shared->service.Error();
    ASSERT_TRUE(shared->error.empty()) << shared->error;
    ASSERT_TRUE(browser.Started()) << browser.Error();
    // Once, as a person would: the login URL that the service printed.
    ASSERT_TRUE(browser.Open(shared->service.LoginUrl())) << browser.Error();
  }

  // The physical identifier of the first object listed for "query".
  std::string Find(const std::string& query) {
    // Opens the list filtered by the query and takes what follows "/objects/" in the first row's
    // link. With no row the stand-by object has an empty href, the split has no second part, and
    // the result is "". The query goes into the address unescaped, so it must be made of
    // characters that need no escaping. The browser stays on that list afterwards.
    json id;
    EXPECT_TRUE(browser.Open(Url("/?q=" + query))) << browser.Error();
    EXPECT_TRUE(
        browser.Evaluate("(document.querySelector('table.objects tbody a') || {href: "
                         "''}).href.split('/objects/')[1] "
                         "|| ''",
                         id))
        << browser.Error();
    // The query must single out one object. A second match fails the test here, even though an
    // identifier is still returned.
    EXPECT_EQ(1, Value("document.querySelectorAll('table.objects tbody tr').length")) << query;
    // Callers check for a length of 32 before they build an address from it, which stops a test
    // early when nothing was found.
    return id.is_string() ? id.get<std::string>() : "";
  }
  static std::string Url(const std::string& path) { return shared->service.Url(path); }

  // Waits until the 3D view has loaded its part or given up; gives its state.
  std::string ViewState() {
    // Resolves at once when the state is no longer "loading", otherwise on the first "viewstate"
    // event, so it works whether the part arrived before or after the call. The two nested
    // animation frames let the browser paint the new state before a caller takes a screenshot. A
    // page without the element gives "no view".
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
    // For callers that need the figures but not the pixels; the decoded picture is dropped.
    Picture picture;
    ElementPixels("document.getElementById('view')", shotName, picture, partShare, background);
  }
  // The element is given as a JavaScript expression, not as a selector. A failed assertion returns
  // early and leaves the remaining outputs as the caller set them, which is why callers start with
  // a share of 0.
  void ElementPixels(const std::string& element, const std::string& shotName, Picture& picture,
                     double& partShare, std::string& background) {
    json box;
    // getBoundingClientRect measures from the window's corner, while the screenshot's box is given
    // from the page's. Adding the scroll offset converts: an element 100 pixels down the window,
    // with the page scrolled by 300, lies at 400.
    ASSERT_TRUE(browser.Evaluate(
        "(() => { const r = (" + element +
            ").getBoundingClientRect();"
            "  return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; })()",
        box))
        << browser.Error();
    std::string png;
    ASSERT_TRUE(browser.Screenshot(png, box[0], box[1], box[2], box[3])) << browser.Error();
    Keep(shotName, png);
    ASSERT_TRUE(DecodePng(png, picture));
    // Rejects an element that has collapsed to almost nothing, which would make the share below
    // meaningless.
    ASSERT_GT(picture.width, 40);
    // Sampled a few pixels in from the edge and taken as the background, so the measure holds only
    // while the drawing leaves this corner free.
    const unsigned char* corner = picture.At(4, 4);
    char text[32];
    snprintf(text, sizeof text, "%d,%d,%d", corner[0], corner[1], corner[2]);
    background = text;
    long differing = 0;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        const unsigned char* p = picture.At(x, y);
        // Sums the differences of red, green and blue and ignores alpha. Against a corner of
        // 238,241,245 a pixel of 230,230,230 gives 8 + 11 + 15 = 34 and counts as background,
        // while 220,225,230 gives 18 + 16 + 15 = 49 and counts as part. The margin absorbs
        // smoothing and faint shading.
        int d = abs(p[0] - corner[0]) + abs(p[1] - corner[1]) + abs(p[2] - corner[2]);
        if (d > 40) ++differing;
      }
    // A fraction from 0 to 1, independent of the size of the screenshot.
    partShare = double(differing) / (double(picture.width) * picture.height);
  }

  // The value of a JavaScript expression in the page; null when it threw.
  json Value(const std::string& expression) {
    // A failed evaluation is recorded without ending the test, and the null returned then normally
    // fails the caller's comparison as well. A caller that converts the result with
    // get<std::string>() gets an exception instead.
    json value;
    EXPECT_TRUE(browser.Evaluate(expression, value)) << browser.Error();
    return value;
  }

  // What the tests of the suite have in common: the files to import, the running service and the
  // collected error output. An empty error after Import means that each program run ended with
  // status 0.
  struct Shared {
    QORTempDir dir;
    QORStorageServiceFixture service;
    std::string error;
    // Appends to error instead of stopping, so one run can report several failed imports. The
    // first argument names the failed command in the message and must exist; for the web imports
    // that is "-Url".
    void Run(const std::vector<std::string>& args) {
      std::vector<std::string> argv = {QORBinaryDir() + "/qortyx"};
      argv.insert(argv.end(), args.begin(), args.end());
      QORProgramResult r = QORRunProgram(argv);
      if (r.exitStatus != 0) error += "qortyx " + args[0] + " failed:\n" + r.out + r.err;
    }
    // Copies the five sample files into a directory named after the import identifier, so two
    // imports work on separate copies. Both web imports therefore have the same geometry and
    // description and differ in identifier and title.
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
    // Does nothing when the service did not start; SetUp then reports the service's own error. The
    // order of the imports matters, because the list shows the newest first: the bolt before the
    // stud is what puts the stud on top in the list test.
    void Import() {
      if (!service.Started()) return;
      // These three are named locals so that they live until Import returns. Unnamed temporaries
      // would be destroyed at the end of their own line, before the first program runs.
      QORScopedEnv home("QOR_HOME", dir.File("home").c_str());
      QORScopedEnv store("QOR_PLM_STORE", service.StorePath().c_str());
      QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
      WebImport("ORV-BOLT-M8X30-2201", kBoltTitle);
      WebImport("ORV-STUD-M6-0042", kHostileTitle);
      Run({"import-package", QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml"});
      // A kit of many instances of a jaw, which comes with its visualization
      // file and a data sheet, and one of a screw, which carries its authoring
      // part file only.
      dir.Write("clamp/files/clamp-screw.QORPart",
                QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
      // The jaw borrows the bolt's visualization file, so it has something to draw for the
      // thumbnails in the table of children.
      dir.Write("clamp/files/jaw.hvl", QORReadFile(QORSourceDir() + "/samples/part/bolt.hvl"));
      dir.Write("clamp/files/jaw-sheet.txt", kJawSheet);
      // Builds 55 lines, from name="Jaw.1" to name="Jaw.55", which point at the same ref-jaw. This
      // gives the kit more than 50 children and the jaw 55 parents, which the paging and trail
      // tests rely on.
      std::string instances;
      for (int i = 1; i <= kJaws; ++i)
        instances += "    <Instance id=\"inst-jaw-" + std::to_string(i) + "\" name=\"Jaw." +
                     std::to_string(i) + "\" ref=\"ref-jaw\"/>\n";
      // The jaw instances come before the screw's, and the paging test expects that order: Jaw.51
      // opens the second page and the screw closes it. The External identifiers are what the tests
      // pass to Find. The file names are relative to the manifest's own directory, where the files
      // were written above.
      dir.Write("clamp/clamp.kvdx.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<Package format=\"KVDX\" version=\"1\" rootRefs=\"ref-kit\">\n"
                "  <Reference id=\"ref-kit\" type=\"Product\" name=\"Clamp kit\">\n"
                "    <UniqueID External=\"ORV-ASM-CLAMP-KIT\"/>\n" +
                    instances +
                    "    <Instance id=\"inst-screw\" name=\"Clamp screw.1\" ref=\"ref-clamp\"/>\n"
                    "  </Reference>\n"
                    "  <Reference id=\"ref-jaw\" type=\"Component\" name=\"Clamp jaw\">\n"
                    "    <UniqueID External=\"ORV-PRT-CLAMP-JAW\"/>\n"
                    "    <File name=\"files/jaw.hvl\" role=\"VisualizationFile\" format=\"hvl\"/>\n"
                    "    <File name=\"files/jaw-sheet.txt\" role=\"PackageFile\" format=\"txt\""
                    " md5=\"" +
                    kJawSheetMd5 +
                    "\"/>\n"
                    "  </Reference>\n"
                    "  <Reference id=\"ref-clamp\" type=\"Component\" name=\"Clamp screw M8\">\n"
                    "    <UniqueID External=\"ORV-PRT-CLAMP-M8\"/>\n"
                    "    <File name=\"files/clamp-screw.QORPart\" role=\"AuthoringFile\""
                    " format=\"QORPart\"/>\n"
                    "  </Reference>\n</Package>\n");
      Run({"import-package", dir.File("clamp/clamp.kvdx.xml")});
    }
  };
  // Static because GoogleTest makes a new fixture object for each test, while the store has to
  // outlive them.
  static Shared* shared;
  // An ordinary member, so each test gets its own browser, and the problems, dialogs and downloads
  // it checks are its own.
  QORBrowser browser;
};

// Null until SetUpTestSuite fills it and again after TearDownTestSuite, so nothing outside the
// suite's run may use it.
StorePagesInABrowser::Shared* StorePagesInABrowser::shared = nullptr;

// Checks the filters by comparing the complete column of titles, which covers the number of rows
// and their order as well as their text.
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
    // Adds the case's label to a failure's message; without it a failure in the loop would not
    // tell which address was open.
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
  // All of it, 50 a page.
  ASSERT_TRUE(browser.Open(Url("/"))) << browser.Error();
  json count;
  ASSERT_TRUE(browser.Evaluate("document.querySelector('.count').textContent", count));
  // kObjects comes to 2 + 10 + 1 + 55 + 1 + 2 = 71, so the text reads 1 to 50 of 71, with an en
  // dash between the numbers.
  EXPECT_EQ("Objects 1\u201350 of " + std::to_string(kObjects), count);
}

// A browser that has not logged in sees only that it must; the login URL
// lets it in, with a cookie that the pages' scripts cannot read.
TEST_F(StorePagesInABrowser, ABrowserGetsInThroughTheLoginUrlOnly) {
  // A browser of its own, because SetUp has already logged the fixture's one in.
  QORBrowser stranger;
  ASSERT_TRUE(stranger.Started()) << stranger.Error();
  ASSERT_TRUE(stranger.Open(Url("/?origin=web"))) << stranger.Error();
  json seen;
  ASSERT_TRUE(
      stranger.Evaluate("[document.querySelector('h1').textContent, "
                        "document.querySelectorAll('table.objects').length]",
                        seen))
      << stranger.Error();
  // The count of tables matters as much as the heading: the page must not carry the list along
  // with its request to log in.
  EXPECT_EQ(json({"Log in first", 0}), seen);

  ASSERT_TRUE(stranger.Open(shared->service.LoginUrl())) << stranger.Error();
  ASSERT_TRUE(
      stranger.Evaluate("[location.pathname, document.cookie, "
                        "document.querySelectorAll('table.objects tbody tr').length]",
                        seen))
      << stranger.Error();
  // The path shows that the login ends at the list without its key in the path. The empty
  // document.cookie is what scripts see of an HttpOnly cookie, and 50 is the first full page of
  // the 71 objects.
  EXPECT_EQ(json({"/", "", 50}), seen) << "the list, and no cookie a script can see";
}

TEST_F(StorePagesInABrowser, HostileTitleShowsAsTextAndRunsNothing) {
  std::string id = Find("ORV-STUD");
  ASSERT_EQ(32u, id.size());
  // The title is printed by two different pages, the list and the object's own, and each has to
  // escape it for itself.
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
    // Catches the other half of the title, the alert that its script element would open.
    EXPECT_EQ(std::vector<std::string>(), browser.Dialogs());
    EXPECT_EQ(std::vector<std::string>(), browser.Problems());
  }
}

TEST_F(StorePagesInABrowser, ObjectPageShowsThePartIn3D) {
  std::string id = Find("ORV-BOLT-M8X30-2201");
  ASSERT_EQ(32u, id.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + id))) << browser.Error();
  // Has to come before the screenshot: it waits for the part to load and be painted, and an
  // earlier picture could show an empty view.
  EXPECT_EQ(kViewReady, ViewState());
  double share = 0;
  std::string background;
  ViewPixels("object-view.png", share, background);
  EXPECT_EQ("238,241,245", background) << "the view's own background in its corner";
  // An empty view would give a share near 0, and a part that overflows the view a share near 1.
  // The limits are wide because the exact figure depends on the size of the view.
  EXPECT_GT(share, 0.03) << "the part covers a good part of the view";
  EXPECT_LT(share, 0.9);
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());

  std::string page;
  // This picture is just kept, not checked.
  ASSERT_TRUE(browser.Screenshot(page, true)) << browser.Error();
  Keep("object-page.png", page);
}

TEST_F(StorePagesInABrowser, PackagePartWithoutVisualizationIsShownConverted) {
  // The manifest gives the screw an authoring part file and no visualization file, so a view that
  // becomes ready here was made from the part file.
  std::string id = Find("ORV-PRT-CLAMP-M8");
  ASSERT_EQ(32u, id.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + id))) << browser.Error();
  EXPECT_EQ(kViewReady, ViewState());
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
  // Flattens the nested lists to lines, indented by two spaces for each list item above. The
  // washer's data sheet has three ancestors (the joint, Washer.1 and the washer), so its line
  // begins with six spaces. Taking the first child's text keeps the nested items out of the line.
  ASSERT_TRUE(browser.Evaluate(
      "[...document.querySelectorAll('.structure ul.tree li')].map(li => {"
      "  let depth = 0;"
      "  for (let up = li.parentElement.closest('li'); up; up = up.parentElement.closest('li'))"
      "    ++depth;"
      "  return '  '.repeat(depth) + li.firstElementChild.textContent;"
      "})",
      tree))
      << browser.Error();
  // These ten lines are the ten objects that kObjects counts for the bolted joint, and the JSON
  // test expects ten rows for the same tree.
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
  // The page shows the whole tree whichever object is open, so a mark has to tell which line is
  // the current one.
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
  // Reads the attribute as written, a path that Url can complete. The href property would give the
  // absolute address instead.
  ASSERT_TRUE(browser.Evaluate(
      "document.querySelector('.structure ul.links a').getAttribute('href')", parent));
  ASSERT_TRUE(browser.Open(Url(parent.get<std::string>()))) << browser.Error();
  json heading;
  ASSERT_TRUE(browser.Evaluate("document.querySelector('h1').textContent", heading));
  EXPECT_EQ("Plain washer ISO 7089 8", heading);
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// Each file of an object downloads, saved under its own name with the bytes
// it was imported with; the 3D view's file too.
TEST_F(StorePagesInABrowser, FilesDownloadAsTheyWereImported) {
  std::string bolt = Find("ORV-BOLT-M8X30-2201");
  ASSERT_EQ(32u, bolt.size());
  QORTempDir saved;
  // Comes before the first click, so that the files land in this test's own directory.
  ASSERT_TRUE(browser.AllowDownloads(saved.path())) << browser.Error();
  ASSERT_TRUE(browser.Open(Url("/objects/" + bolt))) << browser.Error();
  std::string part = QORSourceDir() + "/samples/part/";
  struct Case {
    const char* link;  // the start of the link's text
    const char* name;  // saved under
    std::string bytes;
  };
  // The last case differs from the others: the view's link saves under the name bolt.glb, yet the
  // bytes must be those of the imported bolt.hvl.
  const Case kCases[] = {
      {"bolt.QORPart", "bolt.QORPart", QORReadFile(part + "bolt.QORPart")},
      {"bolt.hvl", "bolt.hvl", QORReadFile(part + "bolt.hvl")},
      {"bolt.stp", "bolt.stp", QORReadFile(part + "bolt.stp")},
      {"bolt.vkzprt", "bolt.vkzprt", QORReadFile(part + "bolt.vkzprt")},
      {"Download the view", "bolt.glb", QORReadFile(part + "bolt.hvl")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    // Returns false when no link with a download attribute starts with the text, so the test stops
    // here instead of waiting for a download that will not come. The text is placed inside single
    // quotes and must not contain one.
    ASSERT_EQ(true, Value(std::string("(() => { const a = [...document.querySelectorAll("
                                      "'a[download]')].find(a => a.textContent.startsWith('") +
                          c.link + "')); if (!a) return false; a.click(); return true; })()"));
    std::string name;
    // Waiting after each click keeps one download under way at a time, so the name returned
    // belongs to the link just clicked.
    ASSERT_TRUE(browser.WaitForDownload(name)) << browser.Error();
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.bytes, QORReadFile(saved.File(name)));
  }
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// A package's file downloads while it is the file imported; once it has
// changed, the page says so and offers no link.
TEST_F(StorePagesInABrowser, APackageFileThatChangedIsNotHandedOut) {
  std::string jaw = Find("ORV-PRT-CLAMP-JAW");
  ASSERT_EQ(32u, jaw.size());
  QORTempDir saved;
  ASSERT_TRUE(browser.AllowDownloads(saved.path())) << browser.Error();
  ASSERT_TRUE(browser.Open(Url("/objects/" + jaw))) << browser.Error();
  // A JavaScript expression for the sheet's table row, spliced into the scripts below. It is
  // evaluated afresh each time, which it must be, since the page is opened a second time.
  const char* row =
      "[...document.querySelectorAll('.files tbody tr')].find(tr => tr.textContent.includes("
      "'jaw-sheet.txt'))";
  // Cell 1 holds the file's name and cell 4 its checksum, with a note that the value came from the
  // manifest.
  EXPECT_EQ(json({"files/jaw-sheet.txt", kJawSheetMd5 + std::string(" the manifest's")}),
            Value(std::string("(() => { const r = ") + row +
                  "; return [r.cells[1].textContent, r.cells[4].textContent]; })()"));
  ASSERT_EQ(true, Value(std::string("(() => { ") + row +
                        ".querySelector('a').click(); return true; })()"));
  std::string name;
  ASSERT_TRUE(browser.WaitForDownload(name)) << browser.Error();
  EXPECT_EQ("jaw-sheet.txt", name);
  EXPECT_EQ(kJawSheet, QORReadFile(saved.File(name)));

  // Overwrites the file in the package's directory without a new import, adding the 8 bytes of
  // "revised" and its newline to the 34 recorded.
  shared->dir.Write("clamp/files/jaw-sheet.txt", std::string(kJawSheet) + "revised\n");
  ASSERT_TRUE(browser.Open(Url("/objects/" + jaw))) << browser.Error();
  json cell = Value(std::string("(() => { const r = ") + row +
                    "; return [r.cells[1].textContent, r.cells[1].querySelectorAll('a').length]; "
                    "})()");
  // Put back before the result is checked, because the other tests share this file. The page's
  // cell has already been read into a variable, so the comparison below still sees the changed
  // state.
  shared->dir.Write("clamp/files/jaw-sheet.txt", kJawSheet);
  // 34 + 8 = 42 bytes now against 34 recorded. The 0 is the number of links left in the cell.
  EXPECT_EQ(json({"files/jaw-sheet.txt has changed since the import (it has 42 bytes, the import "
                  "recorded 34)",
                  0}),
            cell);
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// Each page as JSON: the object's page by its own link, the list by Accept.
TEST_F(StorePagesInABrowser, EveryPageIsThereAsJson) {
  std::string sheet = Find("ORV-REP-ISO7089-8");
  ASSERT_EQ(32u, sheet.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + sheet))) << browser.Error();
  json link = Value("document.querySelector('.formats a[type=\"application/json\"]').href");
  EXPECT_EQ(Url("/objects/" + sheet + ".json"), link);
  // Fetched from inside the page, so the request goes to the same origin with the login cookie.
  // The script reduces the answer to the fields compared below.
  json page = Value(
      "fetch(document.querySelector('.formats a').href).then(r => r.json()).then(j => ["
      "  j.object.label, j.object.external_id, j.trail.above.map(o => o.label),"
      "  j.files.map(f => [f.filename, f.state, f.download !== null]), j.view.url,"
      "  j.parents.map(p => p.object.label), j.trees[0].rows.length])");
  // The null is the view's address: a data sheet has neither a visualization file nor a part file
  // to make one from. The true says that the file, unchanged since the import, has a download
  // address.
  EXPECT_EQ(json({"Plain washer ISO 7089 8 data sheet",
                  "ORV-REP-ISO7089-8",
                  {"Bolted joint M8", "Washer.1", "Plain washer ISO 7089 8"},
                  {{"files/iso7089_8.txt", "same", true}},
                  nullptr,
                  {"Plain washer ISO 7089 8"},
                  10}),
            page);
  // Asks for the address of the HTML list and leaves the choice to the Accept header. By title the
  // order is the reverse of newest first, with "Hexagon" before "Stud", and next is null because
  // two objects fit on one page.
  json list = Value(
      "fetch('/?origin=web&sort=title', {headers: {Accept: 'application/json'}})"
      ".then(r => Promise.all([r.headers.get('content-type'), r.json()]))"
      ".then(([type, j]) => [type, j.total, j.sort, j.next, j.objects.map(o => o.label)])");
  EXPECT_EQ(json({"application/json", 2, "title", nullptr, {kBoltTitle, kHostileTitle}}), list);
  // The same address still gives a browser its page.
  ASSERT_TRUE(browser.Open(Url("/?origin=web&sort=title"))) << browser.Error();
  EXPECT_EQ("Objects", Value("document.querySelector('h1').textContent"));
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// The list as CSV, by the link beside it: one heading line, then a line of
// each object, every field quoted where it must be.
TEST_F(StorePagesInABrowser, TheListIsThereAsCsv) {
  std::string stud = Find("ORV-STUD");
  ASSERT_EQ(32u, stud.size());
  // Find has left the browser on the list filtered by ORV-STUD, so the link found there leads to
  // the CSV of that query, with a single object in it.
  json csv = Value(
      "fetch(document.querySelector('.formats a[type=\"text/csv\"]').href).then(r => "
      "Promise.all([r.headers.get('content-type'), r.headers.get('content-disposition'), "
      "r.text()]))");
  ASSERT_EQ(3u, csv.size());
  EXPECT_EQ("text/csv; charset=utf-8; header=present", csv[0]);
  EXPECT_EQ("attachment; filename=\"objects.csv\"", csv[1]);
  std::string text = csv[2];
  std::string heading = "id,title,type,origin,import_id,imported\r\n";
  ASSERT_EQ(heading, text.substr(0, heading.size()));
  std::string line = text.substr(heading.size());
  // The title needs quotes around it because it contains some, and each inner quote is doubled, so
  // "co" at its end becomes ""co"" plus the closing quote. The other fields stay bare. The line is
  // compared up to the import time, which differs from run to run.
  std::string expected = stud +
                         ",\"Stud <script>alert('owned')</script><img src=x "
                         "onerror=\"\"window.owned=1\"\"> & \"\"co\"\"\",Component,web,"
                         "ORV-STUD-M6-0042,";
  EXPECT_EQ(expected, line.substr(0, expected.size()));
  EXPECT_EQ("Z\r\n", line.substr(line.size() - 3)) << "one line, its time in UTC";
}

// A click on a column's heading sorts the list by it; another click, the
// other way round; paging keeps the order.
TEST_F(StorePagesInABrowser, TheListSortsByEachColumn) {
  ASSERT_TRUE(browser.Open(Url("/"))) << browser.Error();
  // Compares without regard to case, as the list is expected to sort. The cast to unsigned char is
  // needed because tolower is undefined for negative values, which bytes of UTF-8 text can be
  // where char is signed.
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const char* kHeadings[] = {"Title", "Type", "Origin", "Import identifier", "Imported"};
  for (int column = 0; column < 5; ++column) {
    // "Imported" begins newest first, every other column A to Z.
    std::vector<std::string> orders = {"ascending", "descending"};
    // Column 4 is "Imported", whose first click must give descending order, so the two
    // expectations change places.
    if (column == 4) std::swap(orders[0], orders[1]);
    for (const std::string& order : orders) {
      SCOPED_TRACE(std::string(kHeadings[column]) + " " + order);
      // An expression rather than a stored element, since following the link loads a new document
      // in which it has to be looked up again.
      std::string th = "[...document.querySelectorAll('table.objects thead th')][" +
                       std::to_string(column) + "]";
      ASSERT_TRUE(browser.Follow(th + ".querySelector('a')")) << browser.Error();
      // Fatal, because comparing the rows makes sense only once the heading confirms the order
      // that was asked for.
      ASSERT_EQ(json(order), Value(th + ".getAttribute('aria-sort')"));
      json cells = Value(
          "[...document.querySelectorAll('table.objects tbody tr')].map(tr => "
          "tr.cells[" +
          std::to_string(column) + "].textContent)");
      ASSERT_EQ(50u, cells.size());
      // Compares neighbours and lets equal values pass, as columns such as Type and Origin repeat
      // the same text many times.
      for (size_t i = 1; i < cells.size(); ++i) {
        std::string before = lower(cells[i - 1]), after = lower(cells[i]);
        if (order == "ascending") {
          EXPECT_LE(before, after) << i;
        } else {
          EXPECT_GE(before, after) << i;
        }
      }
      // Sorting must start again from the first page, so the next link leads to page 2 after each
      // click.
      EXPECT_NE(std::string::npos,
                Value("document.querySelector('.pages a[rel=next]').getAttribute('href')")
                    .get<std::string>()
                    .find("page=2"));
    }
  }
  std::string png;
  ASSERT_TRUE(browser.Screenshot(png)) << browser.Error();
  Keep("list-sorted.png", png);
  // The next page goes on in the same order (oldest first, last).
  json last = Value(
      "[...document.querySelectorAll('table.objects tbody tr')].pop().cells[0]"
      ".textContent");
  // The loop ended with "Imported" ascending, and the page that follows must still carry that
  // order.
  ASSERT_TRUE(browser.Follow("document.querySelector('.pages a[rel=next]')")) << browser.Error();
  EXPECT_EQ(json("ascending"),
            Value("document.querySelectorAll('table.objects thead th')[4].getAttribute("
                  "'aria-sort')"));
  // Tells the second page from a repeat of the first, whose last title was noted before the link
  // was followed.
  EXPECT_NE(last, Value("document.querySelector('table.objects tbody tr').cells[0].textContent"));
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// The trail leads from the top of the structure down to the object, by
// first parents, and says when there are others.
TEST_F(StorePagesInABrowser, TheTrailLeadsUpTheStructure) {
  std::string sheet = Find("ORV-REP-ISO7089-8");
  ASSERT_EQ(32u, sheet.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + sheet))) << browser.Error();
  // Takes the whole text of each step from the top down and is used for two different objects
  // below.
  const char* crumbs = "[...document.querySelectorAll('.trail li')].map(li => li.textContent)";
  EXPECT_EQ(json({"Bolted joint M8", "Washer.1", "Plain washer ISO 7089 8",
                  "Plain washer ISO 7089 8 data sheet"}),
            Value(crumbs));
  EXPECT_EQ("page", Value("document.querySelector('.trail li:last-child')"
                          ".getAttribute('aria-current')"));
  std::string png;
  ASSERT_TRUE(browser.Screenshot(png)) << browser.Error();
  Keep("trail.png", png);
  // The first link in the trail is the root, so one click goes from the bottom of the structure to
  // its top.
  ASSERT_TRUE(browser.Follow("document.querySelector('.trail a')")) << browser.Error();
  EXPECT_EQ("Bolted joint M8", Value("document.querySelector('h1').textContent"));
  EXPECT_EQ(0, Value("document.querySelectorAll('.trail').length")) << "a root has no trail";

  std::string jaw = Find("ORV-PRT-CLAMP-JAW");
  ASSERT_TRUE(browser.Open(Url("/objects/" + jaw))) << browser.Error();
  EXPECT_EQ(json({"Clamp kit", "Jaw.1", "Clamp jaw"}), Value(crumbs));
  // The jaw is placed 55 times. The trail runs through Jaw.1, which leaves 54 others to mention.
  EXPECT_EQ("By its first parent; it has " + std::to_string(kJaws - 1) + " others (parents).",
            Value("document.querySelector('.trail .others').textContent"));
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// A root's children, 50 a page, each with the part it places and a picture
// of that part drawn from its view.
TEST_F(StorePagesInABrowser, ChildrenArePagedWithTheirPartsAndPictures) {
  std::string kit = Find("ORV-ASM-CLAMP-KIT");
  ASSERT_EQ(32u, kit.size());
  ASSERT_TRUE(browser.Open(Url("/objects/" + kit))) << browser.Error();
  // Cell 2 links to the child itself, here an instance, and cell 4 names the part it places,
  // followed by that part's type.
  const char* rows =
      "[...document.querySelectorAll('table.children tbody tr')].map(tr => "
      "[tr.cells[2].querySelector('a').textContent, tr.cells[4].textContent])";
  json first = Value(rows);
  ASSERT_EQ(50u, first.size());
  EXPECT_EQ(json({"Jaw.1", "Clamp jaw Component"}), first[0]);
  EXPECT_EQ(json({"Jaw.50", "Clamp jaw Component"}), first[49]);
  // 55 jaws and one screw make 56 children.
  EXPECT_EQ("Children 1\u201350 of " + std::to_string(kJaws + 1),
            Value("document.querySelector('.structure .count').textContent"));

  // The pictures near the window are drawn, the same drawing for each jaw.
  json drawn = Value(
      "new Promise(resolve => {"
      "  const table = document.querySelector('table.children');"
      "  table.scrollIntoView();"
      "  const near = () => [...table.querySelectorAll('canvas.thumb')].filter(c =>"
      "      c.getBoundingClientRect().top < innerHeight);"
      "  const check = () => near().every(c => c.dataset.state) ? resolve(near().map(c =>"
      "      [c.dataset.state, c.getAttribute('aria-label')])) : setTimeout(check, 50);"
      "  check();"
      "})");
  // The loop below would pass on an empty list, so a least number of pictures is required first.
  ASSERT_GE(drawn.size(), 3u);
  for (const json& picture : drawn) EXPECT_EQ(json({"drawn", "Picture of Clamp jaw"}), picture);
  Picture picture;
  double share = 0;
  std::string background;
  ElementPixels("document.querySelector('canvas.thumb')", "child-picture.png", picture, share,
                background);
  EXPECT_GT(share, 0.1) << "the jaw fills much of its picture";
  std::string png;
  ASSERT_TRUE(browser.Screenshot(png)) << browser.Error();
  Keep("children.png", png);

  ASSERT_TRUE(browser.Follow("document.querySelector('.structure .pages a[rel=next]')"))
      << browser.Error();
  json second = Value(rows);
  // 56 - 50 leaves six rows: Jaw.51 to Jaw.55 and the screw.
  ASSERT_EQ(static_cast<size_t>(kJaws + 1 - 50), second.size());
  EXPECT_EQ(json({"Jaw.51", "Clamp jaw Component"}), second[0]);
  EXPECT_EQ(json({"Clamp screw.1", "Clamp screw M8 Component"}), second.back());
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// The 3D view from the keyboard alone: the Tab key reaches it, the arrow
// keys orbit, + and - zoom, Home fits the part again; the page stays put.
TEST_F(StorePagesInABrowser, TheViewWorksFromTheKeyboard) {
  std::string bolt = Find("ORV-BOLT-M8X30-2201");
  ASSERT_TRUE(browser.Open(Url("/objects/" + bolt))) << browser.Error();
  ASSERT_EQ(kViewReady, ViewState());
  const char* onView = "document.activeElement === document.querySelector('#view canvas')";
  // The number of links before the view may change with the page, so Tab is pressed until the
  // canvas has the focus. The limit of 40 ends the loop when it cannot be reached, and the
  // assertion after it reports that.
  for (int presses = 0; presses < 40 && Value(onView) != true; ++presses)
    ASSERT_TRUE(browser.Press("Tab")) << browser.Error();
  ASSERT_EQ(true, Value(onView)) << "the view is reached with the Tab key";
  // What a screen reader gets: a role that passes keys through to the view, a name containing the
  // part's title, and a pointer to the status line with the key help.
  EXPECT_EQ(json({"application", std::string("3D view of ") + kBoltTitle, "view-status"}),
            Value("['role', 'aria-label', 'aria-describedby'].map(name => "
                  "document.activeElement.getAttribute(name))"));
  // Noted after the Tab presses, because moving the focus may itself scroll the page.
  json scrolled = Value("window.scrollY");

  struct Shot {
    Picture picture;
    double share = 0;
  };
  // Returns a value, so it can hold no fatal assertion of its own; those are inside ElementPixels,
  // and after a failure there the shot keeps a share of 0.
  auto shoot = [&](const std::string& name) {
    Shot shot;
    std::string background;
    ElementPixels("document.getElementById('view')", name, shot.picture, shot.share, background);
    return shot;
  };
  auto press = [&](const std::string& key, int times) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(browser.Press(key)) << browser.Error();
  };
  // The view as first fitted, kept to be compared with the picture after Home.
  Shot fitted = shoot("keys-fitted.png");
  press("ArrowLeft", 3);
  Shot turned = shoot("keys-turned.png");
  EXPECT_NE(fitted.picture.rgba, turned.picture.rgba) << "the arrow keys turn the part";
  press("ArrowUp", 2);
  EXPECT_NE(turned.picture.rgba, shoot("keys-tilted.png").picture.rgba);
  press("+", 3);
  // Three steps closer must raise the covered share by more than 30 percent: from 0.10, say, to
  // above 0.13. The comparison is with the turned view, whose shot was kept, not with the tilted
  // one.
  Shot closer = shoot("keys-closer.png");
  EXPECT_GT(closer.share, turned.share * 1.3) << "+ brings the part closer";
  // Six steps back undo the three forward and go three further, so the part ends up smaller than
  // it was before zooming.
  press("-", 6);
  Shot farther = shoot("keys-farther.png");
  EXPECT_LT(farther.share, turned.share * 0.8) << "- takes it farther";
  press("Home", 1);
  // Compares the pixels exactly, so Home has to undo the turning and tilting as well as the zoom,
  // and the same view has to draw the same picture twice.
  EXPECT_EQ(fitted.picture.rgba, shoot("keys-home.png").picture.rgba) << "Home fits it again";
  EXPECT_EQ(scrolled, Value("window.scrollY")) << "the keys moved the part, not the page";
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

// Over a slow link the page's text shows before three.js has arrived; the
// files come compressed, and a second visit fetches none of them again.
TEST_F(StorePagesInABrowser, TextShowsBeforeTheViewAndFilesAreKept) {
  std::string bolt = Find("ORV-BOLT-M8X30-2201");
  // 40 ms each way and 1 MB/s: a link to a service across a city.
  ASSERT_TRUE(browser.Throttle(40, 1000000)) << browser.Error();
  // Times are in milliseconds from the start of the navigation. The encoded and decoded sizes of
  // three.js show its compression. transferSize is what crossed the network and is 0 for a file
  // taken from the browser's cache, so the sum shows what a visit cost.
  const char* timings =
      "(() => { const nav = performance.getEntriesByType('navigation')[0];"
      "  const paint = performance.getEntriesByName('first-contentful-paint')[0];"
      "  const three = performance.getEntriesByType('resource')"
      "      .find(r => r.name.endsWith('/three.min.js'));"
      "  const all = [nav, ...performance.getEntriesByType('resource')];"
      "  return {text: paint.startTime, three: three.responseEnd,"
      "    threeSent: three.encodedBodySize, threeSize: three.decodedBodySize,"
      "    bytes: all.reduce((sum, r) => sum + r.transferSize, 0)}; })()";
  std::vector<json> visits;
  // Both visits use the same browser, so the second can draw on what the first one stored.
  for (int visit = 0; visit < 2; ++visit) {
    ASSERT_TRUE(browser.Open(Url("/objects/" + bolt))) << browser.Error();
    // Waits until the part is shown, by which time three.js has been loaded; read earlier, the
    // timings might have no entry for it.
    ASSERT_EQ(kViewReady, ViewState());
    visits.push_back(Value(timings));
    // Leaves the measured figures in the test's output, which helps when one of the limits below
    // is missed.
    printf("visit %d: %s\n", visit + 1, visits.back().dump().c_str());
  }
  EXPECT_LT(visits[0]["text"].get<double>(), visits[0]["three"].get<double>())
      << "the text shows before three.js has arrived";
  EXPECT_LT(visits[0]["threeSent"].get<double>(), visits[0]["threeSize"].get<double>() / 3)
      << "three.js comes compressed";
  // A tenth rather than nothing, which leaves room for the page itself and for small answers that
  // confirm a stored copy.
  EXPECT_LT(visits[1]["bytes"].get<double>(), visits[0]["bytes"].get<double>() / 10)
      << "the second visit is answered from the browser's copies";
  EXPECT_EQ(std::vector<std::string>(), browser.Problems());
}

}  // namespace
