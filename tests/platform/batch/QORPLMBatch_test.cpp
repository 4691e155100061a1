// Batch descriptions and the parameter file they write.
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "QORTestSupport.h"
#include "batch/QORBatClientMonitor.h"
#include "batch/QORBatchParameterFile.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

namespace {

QORListValQORUnicodeString Values(std::initializer_list<const char*> texts) {
  QORListValQORUnicodeString values;
  for (const char* t : texts) values.Append(QORUnicodeString(t));
  return values;
}

class QORPLMBatchTest : public ::testing::Test {
 protected:
  QORTempDir _dir;
  QORScopedEnv _home{"QOR_HOME", _dir.File("home").c_str()};
};

TEST_F(QORPLMBatchTest, WritesTheParametersAsEscapedXmlBesideItsReport) {
  std::unique_ptr<QORPLMBatch> batch(QORPLMBatch::Create("KVDXImportExportBatch"));
  ASSERT_TRUE(batch);
  EXPECT_HR(S_OK, batch->SetApplicativeParameters("ProcessingType", Values({"Export"})));
  EXPECT_HR(S_OK, batch->SetApplicativeParameters("MetaDataFile", Values({"/p/a<b>&\"c\".xml"})));
  EXPECT_HR(S_OK, batch->SetApplicativeParameters("Sites", Values({"one", "", "three"})));
  // A key set again keeps its place and takes the new values.
  EXPECT_HR(S_OK, batch->SetApplicativeParameters("ProcessingType", Values({"Import"})));
  EXPECT_HR(E_INVALIDARG, batch->SetApplicativeParameters("", Values({"x"})));

  QORUnicodeString report, path;
  ASSERT_HR(S_OK, batch->GetReportName(report));
  ASSERT_HR(S_OK, batch->FillXmlFile(QORUnicodeString(), path));
  std::string folder = report.ToUTF8().substr(0, report.ToUTF8().rfind('/'));
  EXPECT_EQ(folder, path.ToUTF8().substr(0, path.ToUTF8().rfind('/')));
  EXPECT_EQ(0u, folder.find(_dir.File("home/batch/KVDXImportExportBatch-")));
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<BatchParameters name=\"KVDXImportExportBatch\">\n"
      "  <Report>" +
          report.ToUTF8() +
          "</Report>\n"
          "  <Parameter key=\"ProcessingType\">\n"
          "    <Value>Import</Value>\n"
          "  </Parameter>\n"
          "  <Parameter key=\"MetaDataFile\">\n"
          "    <Value>/p/a&lt;b&gt;&amp;&quot;c&quot;.xml</Value>\n"
          "  </Parameter>\n"
          "  <Parameter key=\"Sites\">\n"
          "    <Value>one</Value>\n"
          "    <Value></Value>\n"
          "    <Value>three</Value>\n"
          "  </Parameter>\n"
          "</BatchParameters>\n",
      QORReadFile(path.ToUTF8()));
  struct stat st;
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // What the server reads back is what was set.
  QORBatchParameterFile read;
  std::string error;
  ASSERT_HR(S_OK, QORReadBatchParameterFile(path.ToUTF8(), read, error));
  EXPECT_EQ("KVDXImportExportBatch", read.name);
  EXPECT_EQ(report.ToUTF8(), read.report);
  EXPECT_EQ("/p/a<b>&\"c\".xml", read.First("MetaDataFile"));
  EXPECT_EQ((std::vector<std::string>{"one", "", "three"}), *read.Find("Sites"));

  // Each call writes a fresh file; the first stays as it was.
  QORUnicodeString second;
  ASSERT_HR(S_OK, batch->FillXmlFile(QORUnicodeString(), second));
  EXPECT_NE(path, second);
  EXPECT_EQ(QORReadFile(path.ToUTF8()), QORReadFile(second.ToUTF8()));
}

TEST_F(QORPLMBatchTest, DescriptionsKeepTheirReportsApartAndHonourAFolder) {
  std::unique_ptr<QORPLMBatch> a(QORPLMBatch::Create("KVDXImportExportBatch"));
  std::unique_ptr<QORPLMBatch> b(QORPLMBatch::Create("../../x y"));
  QORUnicodeString ra, rb, path;
  a->GetReportName(ra);
  b->GetReportName(rb);
  EXPECT_NE(ra, rb);
  // A name is only ever a part of a file name inside the batch folder.
  EXPECT_EQ(0u, rb.ToUTF8().find(_dir.File("home/batch/______x_y-")));
  ASSERT_HR(S_OK, a->FillXmlFile(QORUnicodeString(_dir.File("given")), path));
  EXPECT_EQ(0u, path.ToUTF8().find(_dir.File("given/KVDXImportExportBatch-")));
}

TEST_F(QORPLMBatchTest, AFolderThatCannotBeMadeFailsWithItsPathAndWhy) {
  std::string inTheWay = _dir.Write("in-the-way", "a file, not a folder");
  struct Case {
    const char* label;
    std::string home;    // QOR_HOME
    std::string folder;  // given to FillXmlFile ("": the description's own)
    std::string reason;  // expected start of the batch service's reason
  };
  const Case kCases[] = {
      {"a file where the home folder goes", inTheWay + "/home", "",
       "cannot make the batch folder " + inTheWay + "/home/batch/KVDXImportExportBatch-"},
      {"a file where the given folder goes", _dir.File("home"), inTheWay,
       "cannot make the batch folder " + inTheWay + ": Not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv home("QOR_HOME", c.home.c_str());
    std::unique_ptr<QORPLMBatch> batch(QORPLMBatch::Create("KVDXImportExportBatch"));
    ASSERT_TRUE(batch);
    QORFailureReasons::Forget();
    QORUnicodeString path;
    EXPECT_HR(QORResultFromErrno(ENOTDIR), batch->FillXmlFile(QORUnicodeString(c.folder), path));
    EXPECT_TRUE(path.IsEmpty());
    QORFailureReason reason;
    EXPECT_TRUE(QORFailureReasons::GetLast(QorFailureBatch, reason));
    EXPECT_HR(QORResultFromErrno(ENOTDIR), reason.code);
    EXPECT_EQ(0u, reason.text.find(c.reason)) << reason.text;
    EXPECT_NE(std::string::npos, reason.text.find(": Not a directory")) << reason.text;
  }
}

TEST_F(QORPLMBatchTest, ReadingRefusesWhatIsNotAParameterFile) {
  struct Case {
    const char* label;
    const char* content;  // null: no file
    const char* error;    // expected start of the reason
  };
  const Case kCases[] = {
      {"no file", nullptr, "cannot read the parameter file"},
      {"not XML", "plain text", "cannot read the parameter file"},
      {"other root", "<Other/>", "the parameter file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string path = c.content ? _dir.Write("p.xml", c.content) : _dir.File("none.xml");
    QORBatchParameterFile file;
    std::string error;
    EXPECT_HR(E_FAIL, QORReadBatchParameterFile(path, file, error));
    EXPECT_EQ(0u, error.find(c.error)) << error;
  }
  // An entity naming a local file is not expanded.
  std::string secret = _dir.Write("secret.txt", "TOPSECRET");
  std::string path =
      _dir.Write("e.xml",
                 "<?xml version=\"1.0\"?>\n<!DOCTYPE BatchParameters [\n"
                 "<!ENTITY s SYSTEM \"file://" +
                     secret +
                     "\">]>\n"
                     "<BatchParameters name=\"n\"><Parameter key=\"k\"><Value>&s;</Value>"
                     "</Parameter></BatchParameters>\n");
  QORBatchParameterFile file;
  std::string error;
  ASSERT_HR(S_OK, QORReadBatchParameterFile(path, file, error));
  EXPECT_EQ("", file.First("k"));
}

}  // namespace
