// qortyx list and show over a store written as the imports write it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "QORTestStores.h"
#include "QORTestSupport.h"
#include "store/QORPLMStore.h"

namespace {

// Runs qortyx list and show and compares output, error text and exit status with what a known
// store should give. The fixture opens a store in a temporary folder, names it in QOR_PLM_STORE
// for the program to find, and fills it by SQL with four objects, their links, mappings and one
// file row. Fixed identifiers and creation times make exact expected text possible. The tests only
// read, so one set of rows serves a whole table of cases. The last test stands outside the fixture
// because it needs a path where no store exists.
class QortyxCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inserts below need the tables of an open store, so a failure here ends SetUp at once.
    ASSERT_HR(S_OK, QORPLMStore::Open(_path, _store));
    // A package (a product, an instance, a component) and a web import,
    // one second apart; the web import's title tries to forge a line.
    Exec(
        "INSERT INTO plm_objects (physical_id, type, name, title, origin, site_id, package_path,"
        " package_element_id, created_at) VALUES"
        " ('AAAA0000000000000000000000000001', 'Product', 'Gear pump', 'Gear pump', 'package',"
        "  'SiteG', '/pkg/pump.kvdx.xml', 'ref-pump', '2026-12-05T10:00:00.000Z'),"
        " ('AAAA0000000000000000000000000002', 'Instance', 'Gear.1', '', 'package',"
        "  'SiteG', '/pkg/pump.kvdx.xml', 'inst-gear', '2026-12-05T10:00:00.000Z'),"
        " ('AAAA0000000000000000000000000003', 'Component', 'Spur gear z18', 'Spur gear z18',"
        "  'package', 'SiteG', '/pkg/pump.kvdx.xml', 'ref-gear', '2026-12-05T10:00:00.000Z')");
    // Name and title differ in this row, so the expected output shows which of the two is printed.
    // The title holds a real line break; printed raw, it would add a second line that reads like
    // the closing result line.
    Exec(
        "INSERT INTO plm_objects (physical_id, type, name, title, description, origin,"
        " import_source, import_id, import_stamp, created_at) VALUES"
        " ('BBBB0000000000000000000000000001', 'Component', 'Shaft', 'Shaft\nresult: 0x00000000',"
        "  'Drive shaft 12 mm', 'web', 'Orvane', 'ORV-SHAFT-12', '2026-12-06T07:00:00Z',"
        "  '2026-12-05T10:00:01.000Z')");
    // The links form a chain: product 1 holds instance 2, which refers to component 3. The root of
    // the component is therefore two steps up, not its direct parent.
    Exec(
        "INSERT INTO plm_links (parent_id, child_id, kind, position) VALUES"
        " ('AAAA0000000000000000000000000001', 'AAAA0000000000000000000000000002', 'instance', 1),"
        " ('AAAA0000000000000000000000000002', 'AAAA0000000000000000000000000003', 'reference', "
        "1)");
    // Only the product and the component are mapped, one complete and one not. The instance has no
    // external identifier, which list shows as "-"; the web import carries its own in import_id.
    Exec(
        "INSERT INTO mappings (component_type, external_id, physical_id, complete, site_id,"
        " package_path) VALUES ('KVDXXML', 'ORV-PMP-7', 'AAAA0000000000000000000000000001', 1,"
        " 'SiteG', '/pkg/pump.kvdx.xml'), ('KVDXXML', 'ORV-GEAR-18',"
        " 'AAAA0000000000000000000000000003', 0, 'SiteG', '/pkg/pump.kvdx.xml')");
    // The md5 is left empty so that show has to print "-" in its place. The stored name differs
    // from the filename, and show is expected to print the filename.
    Exec(
        "INSERT INTO plm_object_files (physical_id, role, position, filename, size, md5, format,"
        " stored_name) VALUES ('AAAA0000000000000000000000000003', 'AuthoringFile', 1,"
        " 'files/spur gear.QORPart', 52110, '', 'QORPart', '/pkg/files/spur gear.QORPart')");
  }

  // The assertion returns from Exec alone, so SetUp goes on to the next insert after a failed one.
  // The failure is fatal all the same, and gtest then leaves out the test's body.
  void Exec(const char* sql) { ASSERT_HR(S_OK, _store->Exec(sql)); }

  // The order of these members matters: the path is made from the folder, and the setting takes
  // its text from the path. They are destroyed in reverse, so the store is let go before its
  // folder.
  QORTempDir _dir;
  std::string _path = QORTestStoreName(_dir, "home/plm.db");
  QORScopedEnv _storeSetting{"QOR_PLM_STORE", _path.c_str()};
  std::unique_ptr<QORPLMStore> _store;
};

TEST_F(QortyxCatalog, ListPrintsOneLinePerObjectNewestFirst) {
  // A line holds the identifier, origin, type, external identifier and title. The line break in
  // the title has to come out as the four characters \x0A, which keeps one object on one line.
  const std::string shaft =
      "object: BBBB0000000000000000000000000001 web Component ORV-SHAFT-12 "
      "Shaft\\x0Aresult: 0x00000000\n";
  const std::string gear =
      "object: AAAA0000000000000000000000000003 package Component ORV-GEAR-18 Spur gear z18\n";
  // The instance has an empty title, so its name stands in for it.
  const std::string instance =
      "object: AAAA0000000000000000000000000002 package Instance - Gear.1\n";
  const std::string pump =
      "object: AAAA0000000000000000000000000001 package Product ORV-PMP-7 Gear pump\n";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
  };
  // The shaft comes first, being one second newer. The other three share a creation time and are
  // expected in the reverse order of their identifiers. "GEAR" finds "Gear pump", "Gear.1" and
  // "Spur gear z18", so case does not count, and "pmp-7" finds ORV-PMP-7 through its mapping.
  // Finding nothing is still a success, with a count of 0.
  const Case kCases[] = {
      {"everything", {"list"}, shaft + gear + instance + pump + "count: 4\nresult: 0x00000000\n"},
      {"web only", {"list", "--origin", "web"}, shaft + "count: 1\nresult: 0x00000000\n"},
      {"package only, matching text",
       {"list", "--origin", "package", "--match", "GEAR"},
       gear + instance + pump + "count: 3\nresult: 0x00000000\n"},
      {"matching an external identifier",
       {"list", "--match", "pmp-7"},
       pump + "count: 1\nresult: 0x00000000\n"},
      {"nothing matches", {"list", "--match", "valve"}, "count: 0\nresult: 0x00000000\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST_F(QortyxCatalog, ShowPrintsAttributesFilesMappingsAndStructure) {
  struct Case {
    const char* label;
    const char* id;
    std::string out;
  };
  // Attributes without a value get no line: the component has no description, and the web import
  // has no site or package. The root of component 3 is found by going up from 3 to 2 to 1, while a
  // product at the top is told as its own root. The web import has no links, so it gets neither
  // parent, child nor root.
  const Case kCases[] = {
      {"a component inside a package", "AAAA0000000000000000000000000003",
       "id: AAAA0000000000000000000000000003\n"
       "type: Component\n"
       "name: Spur gear z18\n"
       "title: Spur gear z18\n"
       "origin: package\n"
       "site: SiteG\n"
       "package: /pkg/pump.kvdx.xml\n"
       "package-element: ref-gear\n"
       "created: 2026-12-05T10:00:00.000Z\n"
       "file: AuthoringFile 52110 - files/spur gear.QORPart\n"
       "mapping: KVDXXML incomplete ORV-GEAR-18\n"
       "parent: reference AAAA0000000000000000000000000002 Instance Gear.1\n"
       "root: AAAA0000000000000000000000000001 Product Gear pump\n"
       "result: 0x00000000\n"},
      {"a root", "AAAA0000000000000000000000000001",
       "id: AAAA0000000000000000000000000001\n"
       "type: Product\n"
       "name: Gear pump\n"
       "title: Gear pump\n"
       "origin: package\n"
       "site: SiteG\n"
       "package: /pkg/pump.kvdx.xml\n"
       "package-element: ref-pump\n"
       "created: 2026-12-05T10:00:00.000Z\n"
       "mapping: KVDXXML complete ORV-PMP-7\n"
       "child: instance AAAA0000000000000000000000000002 Instance Gear.1\n"
       "root: AAAA0000000000000000000000000001 Product Gear pump\n"
       "result: 0x00000000\n"},
      {"a web import outside any structure", "BBBB0000000000000000000000000001",
       "id: BBBB0000000000000000000000000001\n"
       "type: Component\n"
       "name: Shaft\n"
       "title: Shaft\\x0Aresult: 0x00000000\n"
       "description: Drive shaft 12 mm\n"
       "origin: web\n"
       "import-source: Orvane\n"
       "import-id: ORV-SHAFT-12\n"
       "import-stamp: 2026-12-06T07:00:00Z\n"
       "created: 2026-12-05T10:00:01.000Z\n"
       "result: 0x00000000\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx({"show", c.id});
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST_F(QortyxCatalog, RefusalsSayWhy) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exitStatus;
    std::string out;
    std::string err;  // the start of standard error
  };
  // A command line that is refused gives status 2 and leaves standard output empty. A well-formed
  // request for an object that is not there gives status 3 and still prints its result line.
  const Case kCases[] = {
      {"unknown object",
       {"show", "CCCC0000000000000000000000000009"},
       3,
       "result: 0x80070002\n",
       "qortyx: show failed (E_FILE_NOT_FOUND): the store " + QORPLMStore::ShownName(_path) +
           " holds no object CCCC0000000000000000000000000009\n"},
      {"show without an identifier", {"show"}, 2, "", "qortyx show: expects one ID\n"},
      {"show with two", {"show", "A", "B"}, 2, "", "qortyx show: expects one ID\n"},
      {"unknown origin",
       {"list", "--origin", "ftp"},
       2,
       "",
       "qortyx list: --origin is web or package\n"},
      {"stray argument", {"list", "pump"}, 2, "", "qortyx list: unexpected argument 'pump'\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORProgramResult r = QORRunQortyx(c.args);
    EXPECT_EQ(c.exitStatus, r.exitStatus);
    EXPECT_EQ(c.out, r.out);
    // Only the start is compared, so text after the expected message is allowed. Output shorter
    // than that is taken whole and simply differs.
    EXPECT_EQ(c.err, r.err.substr(0, c.err.size())) << r.err;
  }
}

TEST(QortyxCatalogWithoutStore, ListsNothingAndMakesNoStore) {
  QORTempDir dir;
  // Neither the file nor its folder "never" exists, so a program that opened a store for writing
  // would have to make both.
  std::string path = dir.File("never/plm.db");
  QORScopedEnv setting("QOR_PLM_STORE", path.c_str());
  // Listing a missing store succeeds with a count of 0, and the note that explains it goes to
  // standard error. Below, show fails with status 3, since the object it was asked for cannot be
  // found.
  QORProgramResult list = QORRunQortyx({"list"});
  EXPECT_EQ(0, list.exitStatus) << list.err;
  EXPECT_EQ("count: 0\nresult: 0x00000000\n", list.out);
  EXPECT_EQ("qortyx: list: there is no store at " + path +
                " (QOR_PLM_STORE, else $QOR_HOME/plm.db): nothing was imported into it yet\n",
            list.err);
  QORProgramResult show = QORRunQortyx({"show", "AAAA0000000000000000000000000001"});
  EXPECT_EQ(3, show.exitStatus);
  EXPECT_EQ("result: 0x80070002\n", show.out);
  EXPECT_EQ("qortyx: show failed (E_FILE_NOT_FOUND): there is no store at " + path +
                " to look for AAAA0000000000000000000000000001 in\n",
            show.err);
  struct stat st;
  // The folder is looked for, not just the database: a run that made the folder and then stopped
  // would be noticed too.
  EXPECT_NE(0, stat(dir.File("never").c_str(), &st)) << "reading made no store";
}

}  // namespace
