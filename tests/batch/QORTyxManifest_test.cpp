// Reading the package manifest (SetKVDXXML) on real files with the real XML
// services; a double of the XML services for the broken-service case.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "QORTyxBatchTestSupport.h"
#include "QORXMLTestBuilders.h"
#include "xml/QORXMLDOM.h"

namespace {

const std::string kP = "=== QORTyxHelper::SetKVDXXML === ";
const std::string kBuilder = kP + "CreateQORIXMLDOMDocumentBuilder ok ===";
const std::string kParse = kP + "Parse ok ===";
const std::string kEval1 = kP + "EvaluateAsNodeList-1 ok ===";
std::string Length(int n) { return kP + "GetLength = " + std::to_string(n) + " ==="; }
std::string Eval2(int n) {
  return kP + "EvaluateAsNodeList-2 ok length=" + std::to_string(n) + " ===";
}
const std::string kNotFound = kP + " UniqueID node NOT FOUND :-( ===";
const std::string kFound = kP + "found UniqueID node ===";
const std::string kNoChildren = kP + "UniqueID node has NO CHILDREN :-( ===";
const std::string kSubExternal = kP + "sub node is a <External> ===";
const std::string kNoExternal = kP + "NO External ID node found :-( ===";
std::string Value(const std::string& v) { return kP + "External ID value <" + v + "> ==="; }

typedef std::vector<std::string> Lines;

struct ManifestCase {
  const char* label;
  std::string xml;
  HRESULT hr;
  bool pathSet;
  const char* external;  // "previous": left as it was
  Lines trace;
};

// Every way out of the reading, each with its result, trace and members.
std::vector<ManifestCase> ManifestCases() {
  const Lines head = {kBuilder, kParse, kEval1, Length(1), Eval2(1), kFound};
  auto with = [&head](Lines tail) {
    Lines all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  return {
      {"identifier of the first UniqueID below the root",
       "<P rootRefs='r'><R id='r'><x><UniqueID External='EXT-1'/></x><UniqueID External='EXT-2'/>"
       "</R><R id='s'><UniqueID External='EXT-S'/></R></P>",
       S_OK, true, "EXT-1", with({kSubExternal, Value("EXT-1")})},
      {"the first element with the root's id counts",
       "<P><R id='r'><UniqueID External='FIRST'/></R><Q rootRefs='r'/>"
       "<R id='r'><UniqueID External='SECOND'/></R></P>",
       S_OK,
       true,
       "FIRST",
       {kBuilder, kParse, kEval1, Length(1), Eval2(2), kFound, kSubExternal, Value("FIRST")}},
      {"a reference holding quotes is compared as a text",
       "<P rootRefs=\"a'b&quot;c\"><R id='a'/><R id=\"a'b&quot;c\"><UniqueID "
       "External='Q'/></R></P>",
       S_OK, true, "Q", with({kSubExternal, Value("Q")})},
      {"escaped characters come written out",
       "<P rootRefs='r'><R id='r'><UniqueID External='a&amp;b'/></R></P>", S_OK, true, "a&amp;b",
       with({kSubExternal, Value("a&amp;b")})},
      {"an entity in the identifier is read with it",
       "<!DOCTYPE P [<!ENTITY asm 'ASM'>]>"
       "<P rootRefs='r'><R id='r'><UniqueID External='ORV-&asm;-0001'/></R></P>",
       S_OK, true, "ORV-ASM-0001", with({kSubExternal, Value("ORV-ASM-0001")})},
      {"no rootRefs",
       "<P><R id='r'><UniqueID External='E'/></R></P>",
       E_FAIL,
       false,
       "previous",
       {kBuilder, kParse, kEval1, Length(0)}},
      {"no element with the referenced id",
       "<P rootRefs='q'><R id='r'/></P>",
       E_FAIL,
       false,
       "previous",
       {kBuilder, kParse, kEval1, Length(1), Eval2(0)}},
      {"several references are one value",
       "<P rootRefs='r s'><R id='r'/><R id='s'/></P>",
       E_FAIL,
       false,
       "previous",
       {kBuilder, kParse, kEval1, Length(1), Eval2(0)}},
      {"empty root reference",
       "<P rootRefs=''><R id=''/></P>",
       S_OK,
       false,
       "previous",
       {kBuilder, kParse, kEval1, Length(1)}},
      {"no UniqueID below the root",
       "<P rootRefs='r'><R id='r'/><UniqueID External='E'/></P>",
       S_OK,
       false,
       "previous",
       {kBuilder, kParse, kEval1, Length(1), Eval2(1), kNotFound}},
      {"UniqueID without attributes", "<P rootRefs='r'><R id='r'><UniqueID/></R></P>", S_OK, true,
       "previous", with({kNoChildren})},
      {"UniqueID without External", "<P rootRefs='r'><R id='r'><UniqueID Internal='I'/></R></P>",
       S_FALSE, true, "previous", with({kNoExternal})},
      {"External without a text", "<P rootRefs='r'><R id='r'><UniqueID External=''/></R></P>",
       S_FALSE, false, "previous", with({kSubExternal})},
      {"not well-formed",
       "<P rootRefs='r'><R id='r'>",
       QOR_E_XML_PARSE,
       false,
       "previous",
       {kBuilder}},
      // The whole manifest is read, also past the identifier.
      {"not well-formed after the identifier",
       "<P rootRefs='r'><R id='r'><UniqueID External='E'/></R><x></P>",
       QOR_E_XML_PARSE,
       false,
       "previous",
       {kBuilder}},
      {"rootRefs and id on the same element",
       "<P rootRefs='p' id='p'><UniqueID External='SELF'/></P>", S_OK, true, "SELF",
       with({kSubExternal, Value("SELF")})},
      {"an element with an id before the rootRefs one",
       "<P><R id='a'><UniqueID External='A'/></R><Q rootRefs='r'/>"
       "<R id='r'><UniqueID External='LATE'/></R></P>",
       S_OK, true, "LATE", with({kSubExternal, Value("LATE")})},
      {"the root holding an element with its own id",
       "<P rootRefs='r'><R id='r'><R id='r'><UniqueID External='INNER'/></R></R></P>",
       S_OK,
       true,
       "INNER",
       {kBuilder, kParse, kEval1, Length(1), Eval2(2), kFound, kSubExternal, Value("INNER")}},
      {"a UniqueID deep below the root, after other elements end",
       "<P rootRefs='r'><R id='r'><a><b/></a><c><d><UniqueID External='DEEP'/></d></c></R>"
       "<UniqueID External='AFTER'/></P>",
       S_OK, true, "DEEP", with({kSubExternal, Value("DEEP")})},
      {"references and ids through entities",
       "<!DOCTYPE P [<!ENTITY r 'ref-1'><!ENTITY t 'text'>]>"
       "<P rootRefs='&r;'><R id='ref-&#49;'>&t;<UniqueID External='&r;-&t;'/></R></P>",
       S_OK, true, "ref-1-text", with({kSubExternal, Value("ref-1-text")})},
      {"an id that begins with an entity",
       "<!DOCTYPE P [<!ENTITY site 'KESTREL'>]>"
       "<P rootRefs='KESTREL-top'><R id='&site;-top'><UniqueID External='&site;'/></R></P>",
       S_OK, true, "KESTREL", with({kSubExternal, Value("KESTREL")})},
      {"elements inside an entity are not the manifest's",
       "<!DOCTYPE P [<!ENTITY u '<UniqueID External=\"FROM-ENTITY\"/>'>]>"
       "<P rootRefs='r'><R id='r'>&u;<UniqueID External='REAL'/></R></P>",
       S_OK, true, "REAL", with({kSubExternal, Value("REAL")})},
      {"attributes in a namespace are other attributes",
       "<P xmlns:n='urn:n' n:rootRefs='x' rootRefs='r'><R n:id='r' id='z'/>"
       "<R id='r'><UniqueID n:External='N' External='E'/></R></P>",
       S_OK, true, "E", with({kSubExternal, Value("E")})},
      {"a UniqueID with a prefix is another element",
       "<P xmlns:n='urn:n' rootRefs='r'><R id='r'><n:UniqueID External='NS'/>"
       "<UniqueID xmlns='urn:d' External='DEFAULT'/></R></P>",
       S_OK, true, "DEFAULT", with({kSubExternal, Value("DEFAULT")})},
      {"only an External attribute without a prefix is the identifier",
       "<P xmlns:n='urn:n' rootRefs='r'><R id='r'><UniqueID n:External='NS'/></R></P>", S_FALSE,
       true, "previous", with({kNoExternal})},
      {"characters beyond ASCII",
       "<?xml version='1.0' encoding='ISO-8859-1'?><P rootRefs='r'><R id='r'>"
       "<UniqueID External='M\xDCLLER-\xE9'/></R></P>",
       S_OK, true, "M\xC3\x9CLLER-\xC3\xA9", with({kSubExternal, Value("M\xC3\x9CLLER-\xC3\xA9")})},
  };
}

void ExpectManifestCases() {
  QORTempDir dir;
  for (const ManifestCase& c : ManifestCases()) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Write("manifest.xml", c.xml);
    QORTyxHelper helper;
    QORTyxHelperTestAccess::XMLPath(helper) = "earlier.xml";
    QORTyxHelperTestAccess::ExternalID(helper) = "previous";
    QORCaptureStdout capture;
    HRESULT hr = QORTyxHelperTestAccess::SetKVDXXML(helper, path.c_str());
    Lines trace = QORTraceLines(capture.Take());
    EXPECT_HR(c.hr, hr);
    EXPECT_EQ(c.trace, trace);
    EXPECT_EQ(c.pathSet ? path : "", QORTyxHelperTestAccess::XMLPath(helper).ToUTF8());
    EXPECT_EQ(c.external, QORTyxHelperTestAccess::ExternalID(helper).ToUTF8());
    EXPECT_EQ(c.pathSet ? 1 : 0, QORTyxHelperTestAccess::IsInitialized(helper));
  }
}

TEST(ManifestTest, ReadsTheRootsExternalIdentifierWithTheTraceOfEachWayOut) {
  ExpectManifestCases();
}

// The manifest read as a document with XPath gives what the streaming read
// gives, in every case.
TEST(ManifestTest, TheDocumentAndXPathGiveWhatTheStreamGives) {
  QORScopedDocumentOnlyBuilders documentOnly;
  ExpectManifestCases();
}

TEST(ManifestTest, UnreadableManifestGivesTheParseResult) {
  QORTempDir dir;
  std::string fifo = dir.File("manifest.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", dir.File("zero.xml").c_str()));
  struct Case {
    const char* label;
    std::string path;
    HRESULT hr;
  } kCases[] = {
      {"absent", dir.File("absent.xml"), QORResultFromErrno(ENOENT)},
      {"a folder", dir.path(), QORResultFromErrno(EISDIR)},
      // Refused at once: the open does not wait for a writer.
      {"a FIFO", fifo, E_INVALIDARG},
      {"a link to a device", dir.File("zero.xml"), E_INVALIDARG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTyxHelper helper;
    QORCaptureStdout capture;
    HRESULT hr = QORTyxHelperTestAccess::SetKVDXXML(helper, c.path.c_str());
    EXPECT_EQ(Lines{kBuilder}, QORTraceLines(capture.Take()));
    EXPECT_HR(c.hr, hr);
    EXPECT_EQ(0, QORTyxHelperTestAccess::IsInitialized(helper));
  }
}

// ---- A broken XML service: the rootRefs list cannot tell its length ----------

class BrokenList : public QORIDOMNodeList {
 public:
  HRESULT GetLength(int&) override { return E_UNEXPECTED; }
  HRESULT Item(int, QORIDOMNode_var&) override { return E_UNEXPECTED; }
};

class BrokenExpression : public QORIXMLXPathExpression {
 public:
  HRESULT SetVariable(const QORUnicodeString&, const QORUnicodeString&) override { return S_OK; }
  HRESULT EvaluateAsNodeList(QORIDOMNodeList_var& list) override {
    QORIDOMNodeList* made = new BrokenList;
    list = made;
    made->Release();
    return S_OK;
  }
};

class BrokenDocument : public QORIDOMDocument, public QORIXMLXPathFactory {
 public:
  ULONG AddRef() override { return QORIDOMDocument::AddRef(); }
  ULONG Release() override { return QORIDOMDocument::Release(); }
  QORDOMNodeType GetNodeType() override { return QORDOMDocumentNode; }
  HRESULT GetNodeName(QORUnicodeString&) override { return E_NOTIMPL; }
  HRESULT GetNodeValue(QORUnicodeString&) override { return E_NOTIMPL; }
  HRESULT GetAttributes(QORIDOMNamedNodeMap_var&) override { return E_NOTIMPL; }
  HRESULT GetFirstChild(QORIDOMNode_var&) override { return E_NOTIMPL; }
  HRESULT GetNextSibling(QORIDOMNode_var&) override { return E_NOTIMPL; }
  HRESULT GetDocumentElement(QORIDOMElement_var&) override { return E_NOTIMPL; }
  HRESULT GetElementsByTagName(const QORUnicodeString&, QORIDOMNodeList_var&) override {
    return E_NOTIMPL;
  }
  HRESULT CreateExpression(const QORUnicodeString&, QORIXMLXPathExpression_var& e) override {
    QORIXMLXPathExpression* made = new BrokenExpression;
    e = made;
    made->Release();
    return S_OK;
  }
};

class BrokenBuilder : public QORIXMLDOMDocumentBuilder {
 public:
  HRESULT Parse(const QORUnicodeString&, QORIDOMDocument_var& document,
                const QORListValQORUnicodeString&, const QORListValQORUnicodeString&,
                QORISAXEntityResolver*, QORISAXErrorHandler*) override {
    QORIDOMDocument* made = new BrokenDocument;
    document = made;
    made->Release();
    return S_OK;
  }
  HRESULT ParseMemory(const char*, size_t, const QORUnicodeString&, QORIDOMDocument_var&,
                      const QORListValQORUnicodeString&,
                      const QORListValQORUnicodeString&) override {
    return E_NOTIMPL;
  }
  HRESULT WriteToString(QORIDOMNode*, QORUnicodeString&, const QORListValQORUnicodeString&,
                        const QORListValQORUnicodeString&) override {
    return E_NOTIMPL;
  }
  QORUnicodeString GetLastError() override { return QORUnicodeString(); }
};

TEST(ManifestDeathTest, AFailingLengthQueryIsAFatalError) {
  QORXMLBuilderFactory previous = QORSetXMLDOMDocumentBuilderFactory(
      [](const QORCLSID&) -> QORIXMLDOMDocumentBuilder* { return new BrokenBuilder; });
  QORTyxHelper helper;
  EXPECT_DEATH(QORTyxHelperTestAccess::SetKVDXXML(helper, "any.xml"),
               "QORFatalError: AssertionFailed:SUCCEEDED\\(hr\\) \\(QORTyxHelper:[0-9]+\\)");
  QORSetXMLDOMDocumentBuilderFactory(previous);
}

}  // namespace
