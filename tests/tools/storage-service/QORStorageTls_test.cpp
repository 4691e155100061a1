// The local web services over TLS: the library's web import over HTTPS
// reaches the service as the very bytes it sends over HTTP.
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "QORStorageService.h"
#include "QORStorageTestClient.h"
#include "QORTestCertificates.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"

using namespace storage_test;

namespace {

// The service in this process, with what each connection received and sent.
class TappedService {
 public:
  explicit TappedService(std::vector<std::string> tls = {}) {
    QORStorageOptions options;
    options.store = _dir.File("plm.db");
    options.files = _dir.File("files");
    if (tls.size() == 2) {
      options.tlsCert = tls[0];
      options.tlsKey = tls[1];
    }
    _service.reset(new QORStorageService(options));
    _service->SetTapForTests(
        [this](uint64_t connection, bool received, const char* data, size_t size) {
          std::lock_guard<std::mutex> lock(_mutex);
          (received ? _received : _sent)[connection].append(data, size);
        });
    if (!_service->Start(_error)) return;
    _thread = std::thread([this] { _service->Run(); });
    // Its clients in this process are handed its key as another machine's are.
    _credentials.reset(new QORScopedCredentials(_service->BaseUrl(), _service->Access().Key()));
  }
  ~TappedService() {
    _service->Stop();
    if (_thread.joinable()) _thread.join();
  }
  bool Started() const { return _thread.joinable(); }
  const std::string& Error() const { return _error; }
  std::string Url() const { return _service->BaseUrl(); }
  // What the connection that began with "start" received, its host and
  // port, the service's key and the secrets the service handed out on it
  // written as placeholders.
  std::string ReceivedOn(const std::string& start) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& connection : _received) {
      if (connection.second.compare(0, start.size(), start) != 0) continue;
      std::string text = connection.second;
      Replace(text, Url().substr(Url().find("://") + 3), "<host>");
      Replace(text, _service->Access().Key(), "<key>");
      const std::string& sent = _sent[connection.first];
      std::regex secret("\"(?:value|ticket)\":\"([0-9a-f]+)\"|\r\n\r\n([0-9a-f]{48})\r\n");
      int n = 0;
      for (std::sregex_iterator it(sent.begin(), sent.end(), secret), end; it != end; ++it)
        Replace(text, (*it)[1].matched ? (*it)[1].str() : (*it)[2].str(),
                "<secret " + std::to_string(++n) + ">");
      return text;
    }
    return std::string();
  }

 private:
  static void Replace(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
      text.replace(at, what.size(), with);
  }

  QORTempDir _dir;
  std::unique_ptr<QORScopedCredentials> _credentials;
  std::unique_ptr<QORStorageService> _service;
  std::thread _thread;
  std::string _error;
  std::mutex _mutex;
  std::map<uint64_t, std::string> _received, _sent;
};

// The library's requests reach the real service as it sends them to any
// peer, with exactly one line more: the platform's credential.
TEST(StorageTlsTest, TheServiceGetsTheLibrarysLinesAndThePlatformsCredential) {
  TappedService service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORTyxHelper helper;
  QORTyxHelperTestAccess access(helper);
  QORUnicodeString token;
  ASSERT_HR(S_OK, access.GetDuvraCSRFToken(service.Url().c_str(), kContext, token));
  EXPECT_EQ(std::string("GET /resources/v1/application/CSRF/ HTTP/1.1\r\n"
                        "Host: <host>\r\n"
                        "Accept: application/json\r\n"
                        "Content-Type: application/json\r\n"
                        "SecurityContext: ctx::") +
                kContext +
                "\r\n"
                "Authorization: Bearer <key>\r\n\r\n",
            service.ReceivedOn("GET /resources/v1/application/CSRF/ "));
}

TEST(StorageTlsTest, TheHttpsImportReachesTheServiceAsTheHttpOne) {
  QORTempDir dir;
  QORTestAuthority authority("Kestrel Works Test Authority");
  QORTestCertificate server = authority.Issue("IP:127.0.0.1");
  std::string ca = dir.Write("ca.pem", authority.CertificatePem());
  TappedService plain;
  TappedService tls(
      {dir.Write("server.pem", server.certificatePem), dir.Write("server.key", server.keyPem)});
  ASSERT_TRUE(plain.Started()) << plain.Error();
  ASSERT_TRUE(tls.Started()) << tls.Error();
  ASSERT_EQ(0u, tls.Url().find("https://127.0.0.1:"));

  // The environment list names the service by its https URL.
  QORTestHttpRequest list("GET", tls.Url() + "/environment/list");
  list.caFile = ca;
  json environments = Parse(QORTestHttp(list).body)["environments"];
  ASSERT_EQ(1u, environments.size());
  EXPECT_EQ(tls.Url() + "/", environments[0].value("cstorage", ""));

  std::string part = dir.Write("bolt.QORPart", std::string("QOR8PART\0\r\nbinary\xff", 18));
  std::string hvl = dir.Write("bolt.hvl", "glTF mesh");
  std::string step = dir.Write("bolt.stp", "ISO-10303-21;\nHEADER;\nENDSEC;\n");
  std::string vkz = dir.Write("bolt.vkzprt", "VKZ part\n");
  std::string metadata = dir.Write("bolt_timestamp.csv", "part,stamp\nbolt,2026-12-01T08:00:00Z\n");
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  QORScopedEnv trust("QOR_HTTP_CA_BUNDLE", ca.c_str());
  for (TappedService* service : {&plain, &tls}) {
    SCOPED_TRACE(service->Url());
    QORTyxHelper::_usTelmorURL = service->Url().c_str();
    QORTyxHelper helper;
    QORUnicodeString objectId;
    QORCaptureStdout quiet;
    EXPECT_HR(S_OK, helper.ImportIntoDuvra("ORV-TLS-1", "ISO 4017", "Hexagon head bolt", part, hvl,
                                           step, vkz, metadata, objectId));
    quiet.Take();
    EXPECT_FALSE(objectId.IsEmpty());
  }
  const std::string start = "GET /resources/v1/application/CSRF/ HTTP/1.1\r\n";
  std::string overHttp = plain.ReceivedOn(start);
  EXPECT_NE(std::string::npos, overHttp.find("POST /resources/xcadwq/import/v1 HTTP/1.1\r\n"));
  EXPECT_NE(std::string::npos, overHttp.find("<secret 4>"));  // token, tickets, receipts
  EXPECT_NE(std::string::npos, overHttp.find("\r\nAuthorization: Bearer <key>\r\n"));
  EXPECT_EQ(overHttp, tls.ReceivedOn(start));
}

}  // namespace
