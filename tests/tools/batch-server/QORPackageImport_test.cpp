// The package-import task, run by the real QORBatchServer (--run-task) on
// real files, and checked in the real store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "QORTestStores.h"
#include "QORTestSupport.h"
#include "batch/QORBatClientMonitor.h"
#include "process/QORProcess.h"
#include "store/QORPLMStore.h"

namespace {

class QORPackageImportTest : public ::testing::Test {
 protected:
  // Runs the import task on "manifest"; gives its return code.
  int Import(const std::string& manifest, const char* processing = "Import",
             bool withManifest = true) {
    std::unique_ptr<QORPLMBatch> batch(QORPLMBatch::Create("KVDXImportExportBatch"));
    auto set = [&](const char* key, const std::string& value) {
      QORListValQORUnicodeString values;
      values.Append(QORUnicodeString(value));
      batch->SetApplicativeParameters(key, values);
    };
    set("ProcessingType", processing);
    if (withManifest) set("MetaDataFile", manifest);
    set("SiteID", "SITE-7");
    set("AuthoringCAD", "NativeCAD");
    QORUnicodeString params, report;
    EXPECT_HR(S_OK, batch->FillXmlFile(QORUnicodeString(), params));
    batch->GetReportName(report);
    _report = report.ToUTF8();
    std::string exe = QORHelperDir() + "/QORBatchServer";
    std::vector<std::string> argv = {exe, "--run-task", params.ConvertToChar()};
    // As root, without the capabilities that pass over file permissions, so
    // that a file's mode holds for the task.
    if (_withoutOverride && geteuid() == 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                 "--bounding-set=-dac_override,-dac_read_search"});
    QORProcessOptions options;
    options.stdinFd = QORProcessOptions::kInherited;
    options.stderrFd =
        open(_dir.File("task.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QORProcess process;
    EXPECT_HR(S_OK, QORStartProcess(argv[0], {argv.begin() + 1, argv.end()}, options, process));
    if (options.stderrFd >= 0) close(options.stderrFd);
    int status = -1;
    EXPECT_HR(S_OK, QORWaitProcess(process, status));
    return status;
  }

  std::string ReturnMessage() {
    std::string path = _report.substr(0, _report.rfind('/')) + "/KVGReturnMessage.txt";
    return access(path.c_str(), F_OK) == 0 ? QORReadFile(path) : "(none)";
  }

  // The rows of "sql" (with "columns" columns), each joined by "|".
  std::vector<std::string> Rows(const std::string& sql, int columns) {
    std::unique_ptr<QORPLMStore> store;
    EXPECT_HR(S_OK, QORPLMStore::Open("", store));
    QORPLMStore::Statement s(*store, sql.c_str());
    EXPECT_HR(S_OK, s.Status());
    std::vector<std::string> rows;
    while (s.Step() == S_OK) {
      std::string row;
      for (int i = 0; i < columns; ++i)
        row += (i ? "|" : "") + (s.ColumnIsNull(i) ? std::string("NULL") : s.ColumnText(i));
      rows.push_back(row);
    }
    return rows;
  }
  int64_t Count(const char* table) {
    return std::stoll(Rows((std::string("SELECT count(*) FROM ") + table).c_str(), 1).at(0));
  }

  QORTempDir _dir;
  bool _withoutOverride = false;
  QORScopedEnv _home{"QOR_HOME", _dir.File("home").c_str()};
  std::string _storeName = QORTestStoreName(_dir, "home/plm.db");
  QORScopedEnv _store{"QOR_PLM_STORE", _storeName.c_str()};
  std::string _report;
};

const char kPackage[] =
    "<?xml version=\"1.0\"?>\n"
    "<Package rootRefs=\"top\">\n"
    "  <Reference id=\"top\" type=\"Product\" name=\"Top\" description=\"d\">\n"
    "    <UniqueID External=\"EXT-TOP\"/>\n"
    "    <Instance id=\"i1\" name=\"Leg.1\" ref=\"leg\"/>\n"
    "    <Instance id=\"i2\" name=\"Leg.2\" ref=\"leg\"/>\n"
    "  </Reference>\n"
    "  <Reference id=\"leg\" type=\"Component\" name=\"Leg\">\n"
    "    <UniqueID External=\"EXT-LEG\"/>\n"
    "    <Representation id=\"leg-rep\" name=\"Leg shape\">\n"
    "      <File name=\"files/leg.txt\" size=\"4\"/>\n"
    "    </Representation>\n"
    "  </Reference>\n"
    "  <Reference id=\"cap\" type=\"Component\" name=\"Cap\">\n"
    "    <UniqueID External=\"EXT-CAP\"/>\n"
    "    <File name=\"files/missing.txt\"/>\n"
    "  </Reference>\n"
    "</Package>\n";

TEST_F(QORPackageImportTest, WritesObjectsLinksFilesAndMappingRows) {
  _dir.Write("pkg/files/leg.txt", "LEG\n");
  std::string manifest = _dir.Write("pkg/package.xml", kPackage);
  ASSERT_EQ(0, Import(manifest)) << QORReadFile(_dir.File("task.log"));
  EXPECT_EQ("(none)", ReturnMessage());

  EXPECT_EQ(
      (std::vector<std::string>{
          "top|Product|Top|d|package|SITE-7", "i1|Instance|Leg.1||package|SITE-7",
          "i2|Instance|Leg.2||package|SITE-7", "leg|Component|Leg||package|SITE-7",
          "leg-rep|Representation|Leg shape||package|SITE-7", "cap|Component|Cap||package|SITE-7"}),
      Rows("SELECT package_element_id, type, name, description, origin, site_id FROM plm_objects"
           " WHERE origin = 'package' ORDER BY " +
               std::string(QORTestSeq()),
           6));
  EXPECT_EQ(
      (std::vector<std::string>{"i1|leg|reference|1", "i2|leg|reference|1",
                                "leg|leg-rep|reference|1", "top|i1|instance|1",
                                "top|i2|instance|2"}),
      Rows("SELECT p.package_element_id, c.package_element_id, l.kind, l.position FROM plm_links l"
           " JOIN plm_objects p ON p.physical_id = l.parent_id"
           " JOIN plm_objects c ON c.physical_id = l.child_id ORDER BY 1, 4",
           4));
  EXPECT_EQ((std::vector<std::string>{"leg-rep|PackageFile|1|files/leg.txt|4|txt|" +
                                      _dir.File("pkg/files/leg.txt")}),
            Rows("SELECT o.package_element_id, f.role, f.position, f.filename, f.size, f.format,"
                 " f.stored_name FROM plm_object_files f JOIN plm_objects o USING (physical_id)",
                 7));
  // The cap names a file that the package lacks: its row is incomplete.
  EXPECT_EQ(
      (std::vector<std::string>{"EXT-CAP|cap|0|SITE-7|OrvaneFakeInternalContext|" + manifest,
                                "EXT-LEG|leg|1|SITE-7|OrvaneFakeInternalContext|" + manifest,
                                "EXT-TOP|top|1|SITE-7|OrvaneFakeInternalContext|" + manifest}),
      Rows("SELECT m.external_id, o.package_element_id, m.complete, m.site_id, m.environment,"
           " m.package_path FROM mappings m JOIN plm_objects o USING (physical_id)"
           " WHERE m.component_type = 'KVDXXML' ORDER BY 1",
           6));
  std::string report = QORReadFile(_report);
  EXPECT_NE(std::string::npos, report.find("objects: 6\n"));
  EXPECT_NE(std::string::npos, report.find("incomplete mappings: 1\n"));
  EXPECT_NE(std::string::npos, report.find("return code: 0\n"));
}

TEST_F(QORPackageImportTest, ImportingAgainMovesTheMappingRowsToTheNewObjects) {
  _dir.Write("pkg/files/leg.txt", "LEG\n");
  std::string manifest = _dir.Write("pkg/package.xml", kPackage);
  ASSERT_EQ(0, Import(manifest));
  std::vector<std::string> first = Rows("SELECT physical_id FROM mappings ORDER BY external_id", 1);
  ASSERT_EQ(0, Import(manifest));
  EXPECT_EQ(12, Count("plm_objects"));
  std::vector<std::string> second = Rows(
      "SELECT m.physical_id FROM mappings m JOIN plm_objects o USING (physical_id)"
      " WHERE o." +
          std::string(QORTestSeq()) + " > 6 ORDER BY m.external_id",
      1);
  ASSERT_EQ(3u, second.size());
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(first[i], second[i]);
}

TEST_F(QORPackageImportTest, FailuresWriteTheirReasonsAndNothingElse) {
  std::string secret = _dir.Write("secret.txt", "TOPSECRET");
  _dir.Write("pkg/files/leg.txt", "LEG\n");
  struct Case {
    const char* label;
    std::string manifest;  // the manifest's text
    int rc;
    std::string message;  // the return-message file, exactly (or its start when "prefix")
    bool prefix;
  };
  const std::string head = "<?xml version=\"1.0\"?>\n";
  std::string longManifest = "<Package>\n";
  for (int i = 0; i < 70000; ++i)
    longManifest += "<Reference id=\"r" + std::to_string(i) + "\"/>\n";
  longManifest +=
      "<Reference id=\"x\"><UniqueID External=\"E\"/></Reference>\n"
      "<Reference id=\"y\"><UniqueID External=\"E\"/></Reference></Package>\n";
  const Case kCases[] = {
      // libxml2 keeps an element's line in 16 bits.
      {"lines past 65535 are told as they are", longManifest, 2,
       "line 70003: external identifier \"E\" is given twice (first on line 70002)\n", false},
      {"instance of an unknown id",
       "<Package>\n<Reference id=\"r\">\n<Instance id=\"i\" "
       "ref=\"nope\"/>\n</Reference>\n</Package>",
       2, "line 3: Instance \"i\" refers to unknown id \"nope\"\n", false},
      {"object without id", "<Package><Reference name=\"x\"/></Package>", 2,
       "line 1: Reference without an id\n", false},
      {"instance outside a reference",
       "<Package><Instance id=\"i\" ref=\"r\"/><Reference id=\"r\"/></Package>", 2,
       "line 1: Instance \"i\" is not inside a Reference\n", false},
      {"reference containing itself",
       "<Package>\n<Reference id=\"a\">\n<Instance id=\"i\" ref=\"a\"/></Reference></Package>", 2,
       "line 2: Reference \"a\" contains itself\n", false},
      {"external identifier twice",
       "<Package>\n<Reference id=\"a\"><UniqueID External=\"E\"/></Reference>\n"
       "<Reference id=\"b\"><UniqueID External=\"E\"/></Reference></Package>",
       2, "line 3: external identifier \"E\" is given twice (first on line 2)\n", false},
      {"file outside the package",
       "<Package><Reference id=\"a\"><File name=\"files/../../secret.txt\"/></Reference></Package>",
       2, "line 1: file \"files/../../secret.txt\" lies outside the package\n", false},
      {"absolute file",
       "<Package><Reference id=\"a\"><File name=\"" + secret + "\"/></Reference></Package>", 2,
       "line 1: file \"" + secret + "\" is not a relative path\n", false},
      {"file size differs",
       "<Package><Reference id=\"a\"><File name=\"files/leg.txt\" "
       "size=\"99\"/></Reference></Package>",
       2, "line 1: file \"files/leg.txt\" has 4 bytes, the manifest says 99\n", false},
      {"no object", "<Package/>", 2, "the manifest describes no object\n", false},
      {"not XML", "<Package>", 2, "line 1: ", true},
      {"external entity in an attribute",
       head + "<!DOCTYPE Package [<!ENTITY s SYSTEM \"file://" + secret +
           "\">]>\n"
           "<Package><Reference id=\"a\" name=\"&s;\"/></Package>",
       2, "line 3: ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string manifest = _dir.Write("pkg/package.xml", c.manifest);
    EXPECT_EQ(c.rc, Import(manifest));
    std::string message = ReturnMessage();
    if (c.prefix)
      EXPECT_EQ(0u, message.find(c.message)) << message;
    else
      EXPECT_EQ(c.message, message);
    EXPECT_EQ(std::string::npos, message.find("TOPSECRET"));
    EXPECT_EQ(0, Count("plm_objects"));
    EXPECT_NE(std::string::npos, QORReadFile(_report).find("return code: " + std::to_string(c.rc)));
  }
}

TEST_F(QORPackageImportTest, BadParametersAreRefused) {
  std::string manifest = _dir.Write("pkg/package.xml", "<Package><Reference id=\"a\"/></Package>");
  EXPECT_EQ(1, Import(manifest, "Export"));
  EXPECT_EQ("ProcessingType \"Export\" is not supported\n", ReturnMessage());
  EXPECT_EQ(1, Import(manifest, "Import", false));
  EXPECT_EQ("no MetaDataFile given\n", ReturnMessage());
  EXPECT_EQ(2, Import(_dir.File("pkg/none.xml")));
  EXPECT_EQ("the manifest \"" + _dir.File("pkg/none.xml") + "\" does not exist\n", ReturnMessage());
  EXPECT_EQ(0, Count("plm_objects"));
}

// The manifest and the files it names must be regular files: a FIFO is
// refused without waiting for a writer, a device (or a link to one)
// without reading it.
TEST_F(QORPackageImportTest, ManifestsAndPackageFilesMustBeRegularFiles) {
  std::string fifo = _dir.File("pkg/package.fifo");
  ASSERT_EQ(0, mkdir(_dir.File("pkg").c_str(), 0700));
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, mkfifo(_dir.File("pkg/data.fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", _dir.File("pkg/zero.xml").c_str()));
  ASSERT_EQ(0, symlink("/dev/zero", _dir.File("pkg/zero.txt").c_str()));
  const std::string manifest = "<Package><Reference id=\"a\"><File name=\"";
  struct Case {
    const char* label;
    std::string path;     // the manifest
    std::string message;  // the return message
  };
  const Case kCases[] = {
      {"a FIFO for a manifest", fifo,
       "cannot read " + fifo + ": it is not a regular file (a FIFO)\n"},
      // The manifest's path is resolved first: the reason names the device.
      {"a link to a device for a manifest", _dir.File("pkg/zero.xml"),
       "cannot read /dev/zero: it is not a regular file (a character device)\n"},
      {"a FIFO in the package",
       _dir.Write("pkg/fifo.xml", manifest + "data.fifo\"/></Reference></Package>"),
       "line 1: file \"data.fifo\" is not a regular file\n"},
      {"a link to a device in the package",
       _dir.Write("pkg/device.xml", manifest + "zero.txt\"/></Reference></Package>"),
       "line 1: file \"zero.txt\" lies outside the package\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(2, Import(c.path));
    EXPECT_EQ(c.message, ReturnMessage());
    EXPECT_EQ(0, Count("plm_objects"));
  }
}

TEST_F(QORPackageImportTest, APackageFileThatCannotBeOpenedIsToldWhy) {
  std::string locked = _dir.Write("pkg/files/locked.txt", "LOCKED");
  ASSERT_EQ(0, chmod(locked.c_str(), 0));
  _withoutOverride = true;
  EXPECT_EQ(2, Import(_dir.Write("pkg/locked.xml",
                                 "<Package><Reference id=\"a\"><File "
                                 "name=\"files/locked.txt\"/></Reference></Package>")));
  EXPECT_EQ("line 1: file \"files/locked.txt\" cannot be opened: Permission denied\n",
            ReturnMessage());
  EXPECT_EQ(0, Count("plm_objects"));
}

TEST_F(QORPackageImportTest, AnEntityNamingALocalFileIsNotExpanded) {
  std::string secret = _dir.Write("secret.txt", "TOPSECRET");
  std::string manifest = _dir.Write(
      "pkg/package.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE Package [<!ENTITY s SYSTEM \"file://" +
                             secret +
                             "\">]>\n<Package><Reference id=\"a\" name=\"n\">"
                             "<UniqueID External=\"E\"/><Note>&s;</Note></Reference></Package>\n");
  ASSERT_EQ(0, Import(manifest));
  for (const std::string& row : Rows("SELECT * FROM plm_objects", 14))
    EXPECT_EQ(std::string::npos, row.find("TOPSECRET")) << row;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Manifests of a few kilobytes whose entities would expand to megabytes:
// refused with the reason and its line, nothing stored.
TEST_F(QORPackageImportTest, EntityExpansionBeyondTheBoundsRefusesThePackage) {
  const std::string kb10 = Repeat("0123456789", 1000);
  const std::string kb60 = Repeat("0123456789", 6000);
  const std::string head = "<?xml version=\"1.0\"?>\n";
  struct Case {
    const char* label;
    std::string manifest;
    std::string message;
  };
  const Case kCases[] = {
      {"an identifier referring many times to a large entity",
       head + "<!DOCTYPE Package [<!ENTITY big '" + kb10 +
           "'>]>\n<Package>\n<Reference id=\"r\"><UniqueID External=\"E" + Repeat("&big;", 200) +
           "\"/></Reference></Package>\n",
       "line 4: the value of attribute \"External\" grows beyond 1048576 bytes through entity "
       "references\n"},
      {"many names, each within the bound",
       head + "<!DOCTYPE Package [<!ENTITY e '" + kb60 + "'>]>\n<Package>\n" +
           Repeat("<Reference id=\"r\" name=\"&e;\"/>\n", 300) + "</Package>\n",
       "line 283: entity references add more than 16777216 bytes to the document\n"},
      {"references in text content",
       head + "<!DOCTYPE Package [<!ENTITY e '" + kb60 + "'>]>\n<Package>\n<Reference id=\"r\">" +
           Repeat("&e;", 300) + "</Reference></Package>\n",
       "line 4: entity references add more than 16777216 bytes to the document\n"},
      {"a default value in the DTD, for every Reference",
       head + "<!DOCTYPE Package [<!ENTITY e '" + kb60 +
           "'><!ATTLIST Reference description CDATA '" + Repeat("&e;", 4) + "'>]>\n<Package>\n" +
           Repeat("<Reference id=\"r\"/>\n", 80) + "</Package>\n",
       "entity references add more than 16777216 bytes to the document\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.manifest.size(), 80u * 1024);
    EXPECT_EQ(2, Import(_dir.Write("pkg/package.xml", c.manifest)));
    EXPECT_EQ(c.message, ReturnMessage());
    EXPECT_EQ(0, Count("plm_objects"));
    EXPECT_EQ(0, Count("mappings"));
  }
}

// Entities as a manifest may use them: expanded in every value read, a
// default value of the DTD included; text content is not read.
TEST_F(QORPackageImportTest, EntitiesWithinTheBoundsAreExpanded) {
  std::string manifest =
      _dir.Write("pkg/package.xml",
                 "<?xml version=\"1.0\"?>\n"
                 "<!DOCTYPE Package [<!ENTITY site 'KESTREL'><!ENTITY std 'ISO&#38;#38;4017'>"
                 "<!ENTITY bolt 'Hex bolt &std;'>"
                 "<!ATTLIST Reference description CDATA 'Part of &site; &lt;M8&gt;'>]>\n"
                 "<Package>\n"
                 "<Reference id=\"&site;-top\" name=\"Top\" description=\"own\">"
                 "<UniqueID External=\"&site;-EXT-TOP\"/>"
                 "<Instance id=\"i1\" name=\"&bolt;.1\" ref=\"&site;-bolt\"/></Reference>\n"
                 "<Reference id=\"&site;-bolt\" type=\"Component\" name=\"&bolt;\">"
                 "<UniqueID External=\"&site;-EXT-BOLT\"/><Note>&bolt;</Note></Reference>\n"
                 "</Package>\n");
  ASSERT_EQ(0, Import(manifest)) << ReturnMessage();
  EXPECT_EQ((std::vector<std::string>{"KESTREL-top|Top|own", "i1|Hex bolt ISO&4017.1|",
                                      "KESTREL-bolt|Hex bolt ISO&4017|Part of KESTREL <M8>"}),
            Rows("SELECT package_element_id, name, description FROM plm_objects ORDER BY " +
                     std::string(QORTestSeq()),
                 3));
  EXPECT_EQ(
      (std::vector<std::string>{"KESTREL-EXT-BOLT|KESTREL-bolt", "KESTREL-EXT-TOP|KESTREL-top"}),
      Rows("SELECT m.external_id, o.package_element_id FROM mappings m"
           " JOIN plm_objects o USING (physical_id) ORDER BY 1",
           2));
  EXPECT_EQ((std::vector<std::string>{"i1|KESTREL-bolt"}),
            Rows("SELECT p.package_element_id, c.package_element_id FROM plm_links l"
                 " JOIN plm_objects p ON p.physical_id = l.parent_id"
                 " JOIN plm_objects c ON c.physical_id = l.child_id WHERE l.kind = 'reference'",
                 2));
}

TEST_F(QORPackageImportTest, IdsHoldingQuotesResolveAsPlainText) {
  std::string manifest = _dir.Write(
      "pkg/package.xml",
      "<Package rootRefs=\"a&quot;]|//*[@id='\">"
      "<Reference id=\"a&quot;]|//*[@id='\"><Instance id=\"i\" ref=\"b'&quot;\"/></Reference>"
      "<Reference id=\"b'&quot;\" type=\"Component\"/></Package>");
  ASSERT_EQ(0, Import(manifest)) << ReturnMessage();
  EXPECT_EQ((std::vector<std::string>{"i|b'\"|reference"}),
            Rows("SELECT p.package_element_id, c.package_element_id, l.kind FROM plm_links l"
                 " JOIN plm_objects p ON p.physical_id = l.parent_id"
                 " JOIN plm_objects c ON c.physical_id = l.child_id WHERE l.kind = 'reference'",
                 3));
}

TEST_F(QORPackageImportTest, AStoreFailureLeavesNothingHalfWritten) {
  _dir.Write("pkg/files/leg.txt", "LEG\n");
  std::string manifest = _dir.Write("pkg/package.xml", kPackage);
  {
    std::unique_ptr<QORPLMStore> store;
    ASSERT_HR(S_OK, QORPLMStore::Open("", store));
    ASSERT_HR(S_OK, store->Exec(QORTestOnPostgres()
                                    ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                                      " 'BEGIN RAISE EXCEPTION ''mappings refused''; END';"
                                      " CREATE TRIGGER refuse BEFORE INSERT ON mappings"
                                      " FOR EACH ROW EXECUTE FUNCTION refuse()"
                                    : "CREATE TRIGGER refuse BEFORE INSERT ON mappings"
                                      " BEGIN SELECT RAISE(ABORT, 'mappings refused'); END"));
  }
  EXPECT_EQ(3, Import(manifest));
  EXPECT_NE(std::string::npos, ReturnMessage().find("mappings refused")) << ReturnMessage();
  EXPECT_EQ(0, Count("plm_objects"));
  EXPECT_EQ(0, Count("plm_links"));
  EXPECT_EQ(0, Count("plm_object_files"));
}

}  // namespace
