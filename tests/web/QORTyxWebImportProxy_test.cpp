// The web import over HTTPS through a proxy: the proxy variables that
// libcurl reads, QOR_HTTP_PROXY in their place, and that a proxy sees the
// tunnel only, never the request.
#include <string>
#include <vector>

#include "QORConnectProxy.h"
#include "QORStorageServiceFixture.h"
#include "QORTestCertificates.h"
#include "QORTestSupport.h"
#include "QORTyxHelper.h"

namespace {

// Runs whole imports against a TLS storage service while a CONNECT proxy records what passes
// through it. Each case sets the proxy variables differently, imports one part and then looks at
// the proxy: either it saw CONNECT requests for the service and unreadable bytes, or it saw
// nothing at all. The service, its certificate and the part files are shared by the cases, while
// the proxy is new for each.
const char kContext[] = "PartCurator.Kestrel Works.Common Space";
const char kPartBytes[] = "QOR8PART bolt geometry, not for the proxy's eyes";

TEST(QORTyxWebProxy, TheImportGoesThroughTheTunnelOnly) {
  QORTempDir dir;
  QORTestAuthority authority("Kestrel Works Test Authority");
  // The service is reached by its address, so the certificate has to name that address for the
  // client's check to pass.
  QORTestCertificate server = authority.Issue("IP:127.0.0.1");
  QORStorageServiceFixture service({"--tls-cert", dir.Write("server.pem", server.certificatePem),
                                    "--tls-key", dir.Write("server.key", server.keyPem)});
  ASSERT_TRUE(service.Started()) << service.Error();
  std::string ca = dir.Write("ca.pem", authority.CertificatePem());
  std::string part = dir.Write("bolt.QORPart", kPartBytes);
  std::string hvl = dir.Write("bolt.hvl", "glTF mesh");
  std::string step = dir.Write("bolt.stp", "ISO-10303-21;");
  std::string metadata = dir.Write("bolt_timestamp.csv", "part,stamp\nbolt,2026-12-01T08:00:00Z\n");
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  // The test authority is in no system store; without this bundle the client would refuse the
  // service's certificate.
  QORScopedEnv trust("QOR_HTTP_CA_BUNDLE", ca.c_str());
  // The service is named directly in the static, as this test sets no launcher variable or
  // argument for discovery.
  QORTyxHelper::_usTelmorURL = service.Url().c_str();

  struct Case {
    const char* label;
    const char* qorProxy;  // QOR_HTTP_PROXY: null unset, "" set and empty, "proxy" the proxy
    bool httpsProxy;       // https_proxy names the proxy
    const char* noProxy;
    bool tunnelled;
  };
  // QOR_HTTP_PROXY decides when it is set, even when empty: "" turns the proxy off although
  // https_proxy names it. When it is unset, https_proxy applies, less the hosts in no_proxy.
  const Case kCases[] = {
      {"QOR_HTTP_PROXY", "proxy", false, nullptr, true},
      {"https_proxy", nullptr, true, nullptr, true},
      {"QOR_HTTP_PROXY over https_proxy", "proxy", true, nullptr, true},
      {"no_proxy names the host", nullptr, true, "127.0.0.1", false},
      {"QOR_HTTP_PROXY set and empty", "", true, nullptr, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A new proxy for each case, so its record holds nothing from the case before.
    QORConnectProxy proxy;
    std::string proxyUrl = proxy.Url();
    QORScopedEnv qor("QOR_HTTP_PROXY", !c.qorProxy ? nullptr : *c.qorProxy ? proxyUrl.c_str() : "");
    QORScopedEnv https("https_proxy", c.httpsProxy ? proxyUrl.c_str() : nullptr);
    QORScopedEnv direct("no_proxy", c.noProxy);
    QORTyxHelper helper;
    QORUnicodeString objectId;
    QORCaptureStdout quiet;
    // The service lives through all cases, so each import gets an identifier of its own; it is
    // also one of the texts looked for in the tunnel.
    std::string id = "ORV-PROXY-" + std::to_string(++n);
    EXPECT_HR(S_OK, helper.ImportIntoDuvra(id.c_str(), "ISO 4017", "Hexagon head bolt", part, hvl,
                                           step, "", metadata, objectId));
    quiet.Take();

    std::vector<std::string> heads = proxy.Heads();
    EXPECT_EQ(c.tunnelled, !heads.empty());
    std::string authority = service.Url().substr(service.Url().find("://") + 3);
    for (const std::string& head : heads)
      EXPECT_EQ(0u, head.find("CONNECT " + authority + " HTTP/1.1\r\n")) << head;
    // The tunnel carries TLS records only: nothing of the requests shows.
    std::string tunnel = proxy.Tunnelled();
    EXPECT_EQ(c.tunnelled, !tunnel.empty());
    // Texts that the import sends in its headers or bodies. Finding one of them in the recorded
    // bytes would mean that a request travelled in the clear.
    for (const std::string& clear :
         {std::string(kPartBytes), std::string(kContext), std::string("TLM_CSRF_TOKEN"),
          std::string("__fcs__jobTicket"), std::string("HTTP/1.1"), id})
      EXPECT_EQ(std::string::npos, tunnel.find(clear)) << clear;
  }
}

}  // namespace
