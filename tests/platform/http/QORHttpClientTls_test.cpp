// The HTTP client against the local web services over TLS: which server
// certificates it trusts (QOR_HTTP_CA_BUNDLE or the system's authorities),
// and that each refusal says why and sends nothing of the request.
#include <gtest/gtest.h>

#include "QORStorageServiceFixture.h"
#include "QORTestCertificates.h"
#include "http/QORHttpClient.h"
#include "system/QORFailureReasons.h"

namespace {

const char kToken[] = "TLM_CSRF_TOKEN: 5b1d0c2a\r\n";
const char kBody[] = "[{\"type\": \"Component\",\"filenumber\" : \"2\"}]";

TEST(QORHttpClientTlsTest, OnlyATrustedCertificateForTheHostIsAccepted) {
  QORTempDir dir;
  QORTestAuthority ours("Kestrel Works Test Authority"), other("Other Test Authority");
  const std::string ip = "IP:127.0.0.1";
  struct Case {
    const char* label;
    QORTestCertificate server;
    const char* bundle;  // in the folder; null: the system's authorities
    HRESULT hr;
    std::string reason;  // what the failure reason says after the URL
  };
  const std::string bundle = dir.File("ca.pem");
  const Case kCases[] = {
      {"trusted", ours.Issue(ip), "ca.pem", S_OK, ""},
      {"another authority", other.Issue(ip), "ca.pem", QOR_E_HTTP_TLS,
       "refused: the server's certificate is not signed by the authorities of "
       "QOR_HTTP_CA_BUNDLE (" +
           bundle + "); to trust the authority that signed it, set QOR_HTTP_CA_BUNDLE to a PEM "
                    "file of its certificate"},
      {"expired", ours.Issue(ip, -7200, -3600), "ca.pem", QOR_E_HTTP_TLS,
       "refused: the server's certificate has expired"},
      {"not valid yet", ours.Issue(ip, 3600, 7200), "ca.pem", QOR_E_HTTP_TLS,
       "refused: the server's certificate is not valid yet"},
      {"another host", ours.Issue("DNS:storage.example"), "ca.pem", QOR_E_HTTP_TLS,
       "refused: the server's certificate is for another host name"},
      {"the system's authorities only", ours.Issue(ip), nullptr, QOR_E_HTTP_TLS,
       "refused: the server's certificate is not signed by the system's authorities; to trust "
       "the authority that signed it, set QOR_HTTP_CA_BUNDLE to a PEM file of its certificate"},
      {"a bundle that is not there", ours.Issue(ip), "missing.pem", QOR_E_HTTP_TLS,
       "refused: cannot read the authorities of QOR_HTTP_CA_BUNDLE (" + dir.File("missing.pem") +
           ")"},
  };
  dir.Write("ca.pem", ours.CertificatePem());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORStorageServiceFixture service({"--tls-cert",
                                      dir.Write("server.pem", c.server.certificatePem), "--tls-key",
                                      dir.Write("server.key", c.server.keyPem)});
    ASSERT_TRUE(service.Started()) << service.Error();
    ASSERT_EQ(0u, service.Url().find("https://127.0.0.1:"));
    QORScopedEnv trust("QOR_HTTP_CA_BUNDLE", c.bundle ? dir.File(c.bundle).c_str() : nullptr);
    QORFailureReasons::Forget();
    QORHttpClient client;
    std::string url = service.Url("/resources/xcadwq/checkinticket/v1");
    ASSERT_HR(S_OK,
              client.OpenRequest("POST", url.c_str(), QORHttpClient::kKeepConnection, nullptr));
    ASSERT_HR(S_OK, client.AddRequestHeaders(kToken, QORHttpClient::kHeaderCoalesce));
    EXPECT_HR(c.hr, client.SendRequest(kBody, sizeof kBody - 1));
    QORFailureReason reason;
    if (c.hr == S_OK) {
      EXPECT_EQ(400, client.GetStatusCode());  // the service's own refusal: no context
      EXPECT_NE(std::string::npos, service.Log().find("POST /resources/xcadwq/checkinticket/v1"));
      continue;
    }
    ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureHttp, reason));
    EXPECT_EQ(0u, reason.text.find("TLS with " + url + " " + c.reason + " (")) << reason.text;
    EXPECT_EQ(QORHex(QOR_E_HTTP_TLS), QORHex(reason.code));
    // Nothing of the request reached the service: its log holds at most the
    // warning of a certificate out of its dates.
    EXPECT_EQ(0, service.Stop());
    std::string log = service.Log();
    if (log.compare(0, 29, "qor-storage-service: warning:") == 0) log.erase(0, log.find('\n') + 1);
    EXPECT_EQ("", log);
  }
}

// A certificate out of its dates is served (so that clients' refusals can
// be tried), and the service says so at start.
TEST(QORHttpClientTlsTest, TheServiceSaysAtStartThatItsCertificateIsOutOfDate) {
  QORTempDir dir;
  QORTestAuthority ours("Kestrel Works Test Authority");
  struct Case {
    const char* label;
    QORTestCertificate server;
    std::string said;  // "" for nothing
  };
  const Case kCases[] = {
      {"within its dates", ours.Issue("IP:127.0.0.1"), ""},
      {"expired", ours.Issue("IP:127.0.0.1", -7200, -3600), " has expired (on "},
      {"not valid yet", ours.Issue("IP:127.0.0.1", 3600, 7200), " is not valid yet (from "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string cert = dir.Write("server.pem", c.server.certificatePem);
    QORStorageServiceFixture service(
        {"--tls-cert", cert, "--tls-key", dir.Write("server.key", c.server.keyPem)});
    ASSERT_TRUE(service.Started()) << service.Error();
    EXPECT_EQ(0, service.Stop());
    std::string log = service.Log();
    if (c.said.empty()) {
      EXPECT_EQ("", log);
      continue;
    }
    const std::string start = "qor-storage-service: warning: the TLS certificate " + cert + c.said;
    EXPECT_EQ(0u, log.find(start)) << log;
    EXPECT_NE(std::string::npos, log.find(" UTC): clients will refuse it\n")) << log;
  }
}

TEST(QORHttpClientTlsTest, TheServiceRefusesToStartWithoutAUsableCertificate) {
  QORTempDir dir;
  QORTestAuthority ours("Kestrel Works Test Authority");
  QORTestCertificate a = ours.Issue("IP:127.0.0.1"), b = ours.Issue("IP:127.0.0.1");
  std::string cert = dir.Write("a.pem", a.certificatePem), key = dir.Write("a.key", a.keyPem);
  std::string otherKey = dir.Write("b.key", b.keyPem);
  struct Case {
    const char* label;
    std::vector<std::string> options;
    std::string error;
  };
  const Case kCases[] = {
      {"no key", {"--tls-cert", cert}, "TLS needs both a certificate and a key"},
      {"no certificate file",
       {"--tls-cert", dir.File("none.pem"), "--tls-key", key},
       "cannot read the TLS certificate " + dir.File("none.pem") + ": No such file or directory"},
      {"no key file",
       {"--tls-cert", cert, "--tls-key", dir.File("none.key")},
       "cannot read the TLS key " + dir.File("none.key") + ": No such file or directory"},
      {"a folder for the certificate",
       {"--tls-cert", dir.path(), "--tls-key", key},
       "cannot read the TLS certificate " + dir.path() + ": Is a directory"},
      {"a key that is not PEM",
       {"--tls-cert", cert, "--tls-key", cert},
       "cannot read the TLS key " + cert + ": not a PEM private key"},
      {"the key of another certificate",
       {"--tls-cert", cert, "--tls-key", otherKey},
       "the TLS key " + otherKey + " does not belong to the certificate " + cert},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORStorageServiceFixture service(c.options);
    EXPECT_FALSE(service.Started());
    EXPECT_NE(std::string::npos, service.Log().find("qor-storage-service: " + c.error))
        << service.Log();
  }
}

}  // namespace
