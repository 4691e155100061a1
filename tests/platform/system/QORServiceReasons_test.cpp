// Each platform service keeps why it failed, with the context that its
// result code loses: checked against the real services.
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "QORClosedPort.h"
#include "QORLoopbackServer.h"
#include "QORTestSupport.h"
#include "http/QORHttpClient.h"
#include "navigation/QORKDRNavConnectionServices.h"
#include "process/QORProcess.h"
#include "store/QORPLMStore.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"
#include "xml/QORXMLDOM.h"

namespace {

// One failing call and the reason it has to leave. The call is a function so that it runs inside
// ExpectReasons, after the record is cleared, and not while the table is built.
struct ReasonCase {
  const char* label;
  // Makes the call fail and gives its result.
  std::function<HRESULT()> call;
  QORFailureService service;
  HRESULT code;
  std::string text;
};

// Compares the first reason, not the last of a service: when a failure passes through several
// services, the one nearest the cause speaks first. The code is checked both as the result of the
// call and inside the reason. A call that leaves no reason ends the loop, since ASSERT_TRUE
// returns from this function.
void ExpectReasons(const std::vector<ReasonCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QORFailureReasons::Forget();
    EXPECT_HR(c.code, c.call());
    QORFailureReason reason;
    ASSERT_TRUE(QORFailureReasons::GetFirst(reason));
    EXPECT_EQ(c.service, reason.service);
    EXPECT_HR(c.code, reason.code);
    EXPECT_EQ(c.text, reason.text);
  }
  QORFailureReasons::Forget();
}

const HRESULT kNotFound = QORResultFromErrno(ENOENT);
const HRESULT kNotADirectory = QORResultFromErrno(ENOTDIR);

TEST(QORServiceReasons, FilesAndProcesses) {
  QORTempDir dir;
  std::string file = dir.Write("bolt.stp", "ISO-10303-21;\n");
  std::string missing = dir.File("missing.csv");
  // The path runs through a regular file, so the system answers ENOTDIR. Unlike a folder without
  // write permission, this also fails when the tests run as root.
  std::string underAFile = file + "/bolt.stp_out";  // a file where a folder should be
  std::string program = dir.File("no-such-tool");
  ExpectReasons({
      {"a file that is not there",
       [&] {
         unsigned int d = 0;
         return QORFOpen(missing, "r", d);
       },
       QorFailureFiles, kNotFound, "cannot read " + missing + ": No such file or directory"},
      {"a file that cannot be made",
       [&] {
         unsigned int d = 0;
         // The mode shows in the text: a failed open for writing says "cannot open", one for
         // reading "cannot read".
         return QORFOpen(underAFile, "w", d);
       },
       QorFailureFiles, kNotADirectory, "cannot open " + underAFile + ": Not a directory"},
      {"a folder opened as a file",
       [&] {
         unsigned int d = 0;
         // Linux lets a folder be opened for reading and refuses only the read itself, so the
         // error has to be found at the open by looking at the type of the file.
         return QORFOpen(dir.path(), "r", d);
       },
       QorFailureFiles, QORResultFromErrno(EISDIR),
       "cannot read " + dir.path() + ": Is a directory"},
      {"a folder that is not there",
       [&] {
         QORDIR* handle = nullptr;
         QORUnicodeString path(missing);
         // QOROpenDirectory gives an errno value, not an HRESULT. The lambda translates the
         // expected one; another value becomes S_OK and fails the comparison of the codes.
         return QOROpenDirectory(&path, handle) == ENOENT ? kNotFound : S_OK;
       },
       QorFailureFiles, kNotFound,
       "cannot open the folder " + missing + ": No such file or directory"},
      {"a file that cannot be deleted", [&] { return QORDeleteFile(missing); }, QorFailureFiles,
       kNotFound, "cannot delete " + missing + ": No such file or directory"},
      {"an atomic write into a missing folder",
       [&] { return QORWriteFileAtomically(underAFile, "x", 1); }, QorFailureFiles, kNotADirectory,
       "cannot write " + underAFile + ": Not a directory"},
      {"a program that is not there",
       [&] {
         int status = 0;
         // A program that cannot be started shows in the result of the call itself, not as an exit
         // status that the caller would have to interpret.
         return QORRunProcess(program, {}, dir.File("out"), status);
       },
       QorFailureProcess, kNotFound, "cannot start " + program + ": No such file or directory"},
      {"an output file that cannot be made",
       [&] {
         int status = 0;
         // The program exists, so the output file is the only cause, and the reason names both of
         // them.
         return QORRunProcess("/bin/true", {}, underAFile, status);
       },
       QorFailureProcess, kNotADirectory,
       "cannot create " + underAFile + ", the output of /bin/true: Not a directory"},
  });
}

TEST(QORServiceReasons, XmlStoreAndSecurityContext) {
  QORTempDir dir;
  std::string cut = dir.Write("cut.kvdx.xml", "<?xml version=\"1.0\"?>\n<root>\n  <a x=\"1\"\n");
  std::string missing = dir.File("missing.kvdx.xml");
  std::string underAFile = dir.Write("plain", "") + "/plm.db";
  auto parse = [](const std::string& path) {
    QORIXMLDOMDocumentBuilder_var builder;
    HRESULT hr = CreateQORIXMLDOMDocumentBuilder(builder, CLSID_XML4C_DOM);
    if (FAILED(hr)) return hr;
    QORIDOMDocument_var document;
    QORListValQORUnicodeString none;
    return builder->Parse(path, document, none, none, nullptr, nullptr);
  };
  // Null unsets the variable; a value inherited from the shell would let the last case of the
  // table succeed.
  QORScopedEnv noContext("QOR_SECURITY_CONTEXT", nullptr);
  ExpectReasons({
      {"XML that is cut short gives file, line and column", [&] { return parse(cut); },
       QorFailureXml, QOR_E_XML_PARSE, cut + ":4:1: Couldn't find end of Start Tag a line 3"},
      // The XML services read the file through the system's file services,
      // which tell first why it cannot be read.
      {"an XML file that is not there", [&] { return parse(missing); }, QorFailureFiles,
       kNotFound, "cannot read " + missing + ": No such file or directory"},
      {"a store that cannot be made",
       [&] {
         std::unique_ptr<QORPLMStore> store;
         return QORPLMStore::Open(underAFile, store);
       },
       QorFailureStore, QOR_E_STORE, "cannot create the folder of the store " + underAFile},
      {"a store file that is not a database",
       [&] {
         // The file can be opened and has content, so what is refused is the content, not the
         // path.
         std::string notADatabase = dir.Write("text.db", std::string(4096, 'x'));
         std::unique_ptr<QORPLMStore> store;
         return QORPLMStore::Open(notADatabase, store);
       },
       QorFailureStore, QOR_E_STORE, "store " + dir.File("text.db") + ": file is not a database"},
      {"no security context",
       [] {
         QORUnicodeString context;
         return QORKDRNavConnectionServices::GetCurrentSecurityContext(context);
       },
       QorFailureNavigation, E_FAIL,
       "no security context: QOR_SECURITY_CONTEXT is not set (ROLE.ORGANIZATION.SPACE)"},
  });
}

// Gives the first failure, whether it comes from opening the request or from sending it. The
// client is gone when this returns, so the reason has to be kept outside it.
HRESULT Get(const std::string& url) {
  QORHttpClient client;
  HRESULT hr = client.OpenRequest("GET", url, 0, nullptr);
  if (FAILED(hr)) return hr;
  return client.SendRequest(nullptr, 0);
}

TEST(QORServiceReasons, Http) {
  QORRefusingPort refusing;
  QORLoopbackServer server;
  // Targets not named here get the 404 page. Its 17 bytes also serve "/big", where they exceed the
  // limit of 4.
  server.SetHandler([](const QORRecordedRequest& request) {
    if (request.target == "/resources/xcadwq/import/v1") {
      QORScriptedAnswer refused = QORScriptedAnswer::Text(
          409,
          "{\"error\":\"already_imported\",\"error_description\":\"ORV-7 is already imported\"}");
      refused.reason = "Conflict";
      return refused;
    }
    if (request.target == "/silent") return QORScriptedAnswer::Never();
    if (request.target == "/moved") {
      QORScriptedAnswer moved = QORScriptedAnswer::Text(302, "", "text/html");
      moved.reason = "Found";
      // The .invalid domain is reserved and does not resolve, so a client that followed the
      // redirect could not come back with the 302 expected below.
      moved.headers.push_back("Location: http://elsewhere.invalid/");
      return moved;
    }
    QORScriptedAnswer page = QORScriptedAnswer::Text(404, "<html>gone</html>", "text/html");
    page.reason = "Not Found";
    return page;
  });
  // Short, so that the silent server holds up the test for a moment only; the reason repeats the
  // value.
  QORScopedEnv stall("QOR_HTTP_TIMEOUT", "0.2");
  // Meant for the first table. The 409 and 404 answers of the second are longer than 4 bytes, so
  // the variable is unset before they are read.
  QORScopedEnv limit("QOR_HTTP_MAX_ANSWER", "4");
  ExpectReasons({
      {"a refused connection", [&] { return Get(refusing.Url("/environment/list")); },
       QorFailureHttp, QOR_E_HTTP_CONNECT,
       "cannot connect to " + refusing.Url("/environment/list") + ": Connection refused"},
      {"a server that never answers", [&] { return Get(server.Url("/silent")); }, QorFailureHttp,
       QOR_E_HTTP_TIMEOUT, server.Url("/silent") + " timed out: no byte moved for 0.2 s"},
      {"an ftp URL", [] { return Get("ftp://127.0.0.1/environment/list"); }, QorFailureHttp,
       E_INVALIDARG,
       "not an http or https URL: ftp://127.0.0.1/environment/list (Protocol \"ftp\" not "
       "supported or disabled in libcurl)"},
      {"the query and the password stay out",
       [&] { return Get(refusing.Url("/a?token=secret").insert(7, "user:pw@")); }, QorFailureHttp,
       QOR_E_HTTP_CONNECT, "cannot connect to " + refusing.Url("/a") + ": Connection refused"},
      {"an answer over the limit", [&] { return Get(server.Url("/big")); }, QorFailureHttp,
       QOR_E_HTTP_TOO_LARGE,
       "the answer of " + server.Url("/big") +
           " is over the limit of 4 bytes (QOR_HTTP_MAX_ANSWER)"},
      {"a header line holding a line break",
       [&] {
         QORHttpClient client;
         client.OpenRequest("GET", server.Url("/x?q=1"), 0, nullptr);
         // The reason names the header but leaves out its value, and gives the URL without its
         // query: /x?q=1 is shown as /x.
         return client.AddRequestHeaders("TLM_CSRF_TOKEN: a\r\nInjected: b\r\n", 0);
       },
       QorFailureHttp, E_INVALIDARG,
       "refused the header line TLM_CSRF_TOKEN (a line break inside, or no CR LF at its end): "
       "the request to " +
           server.Url("/x") + " is not sent"},
  });
  QORFailureReason reason;

  // Answers of status 300 or more are answers (S_OK), and leave a reason.
  QORScopedEnv noLimit("QOR_HTTP_MAX_ANSWER", nullptr);
  // The description is taken from the JSON answer of the service, while the HTML page adds nothing
  // to the status line.
  const struct {
    const char* label;
    const char* verb;
    std::string path;
    std::string text;
  } kRefusals[] = {
      {"the service's error_description", "POST", "/resources/xcadwq/import/v1",
       "POST " + server.Url("/resources/xcadwq/import/v1") +
           " answered 409 Conflict: ORV-7 is already imported"},
      {"an error page", "GET", "/wrong/environment/list",
       "GET " + server.Url("/wrong/environment/list") + " answered 404 Not Found"},
      {"a redirect", "GET", "/moved",
       "GET " + server.Url("/moved") + " answered 302 Found (redirects are not followed)"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.label);
    QORFailureReasons::Forget();
    QORHttpClient client;
    ASSERT_HR(S_OK, client.OpenRequest(c.verb, server.Url(c.path), 0, nullptr));
    // S_OK says that an answer came, not that the service agreed: a caller that tests this result
    // alone would take a 409 for a success.
    EXPECT_HR(S_OK, client.SendRequest("{}", 2));
    ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureHttp, reason));
    EXPECT_EQ(c.text, reason.text);
  }
  QORFailureReasons::Forget();
}

}  // namespace
