// Certificates for the TLS tests, made with OpenSSL in the test itself: an
// authority of the test's own and the server certificates it signs, as PEM.
//
//   QORTestAuthority authority("Kestrel Test Authority");
//   QORTestCertificate server = authority.Issue("IP:127.0.0.1");
//   dir.Write("ca.pem", authority.CertificatePem());
//
// Thread safety: one thread at a time.
#pragma once

#include <string>

// A server's certificate and private key, PEM.
struct QORTestCertificate {
  std::string certificatePem;
  std::string keyPem;
};

class QORTestAuthority {
 public:
  // A fresh authority (P-256 key, self-signed, valid from an hour ago for a
  // day) with "name" as its common name.
  explicit QORTestAuthority(const std::string& name);
  ~QORTestAuthority();
  QORTestAuthority(const QORTestAuthority&) = delete;
  QORTestAuthority& operator=(const QORTestAuthority&) = delete;

  // The authority's own certificate: what QOR_HTTP_CA_BUNDLE names.
  const std::string& CertificatePem() const { return _certificatePem; }

  // A server certificate signed by this authority for "altNames" (the
  // subjectAltName, e.g. "IP:127.0.0.1" or "DNS:storage.example"), valid from
  // "notBefore" to "notAfter" seconds from now.
  QORTestCertificate Issue(const std::string& altNames, long notBefore = -3600,
                           long notAfter = 86400) const;

 private:
  struct Keys;
  Keys* _keys;
  std::string _certificatePem;
};
