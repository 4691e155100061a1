#include "QORHttpTls.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace QORHttpDetail {

namespace {

// Why the file at "path" cannot be read, in the file system's words, or ""
// when it can: OpenSSL says of a missing file only that it failed. Opened
// without waiting, so that a FIFO cannot hold the start.
std::string WhyUnreadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  bool regular = err == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (err != 0) return strerror(err);
  return regular ? std::string() : "not a regular file";
}

bool BothReadable(const std::string& cert, const std::string& key, std::string& error) {
  for (const auto& file : {std::make_pair("certificate", &cert), std::make_pair("key", &key)}) {
    std::string why = WhyUnreadable(*file.second);
    if (!why.empty()) {
      error = std::string("cannot read the TLS ") + file.first + " " + *file.second + ": " + why;
      return false;
    }
  }
  return true;
}

// The key is read on its own first, so that a key of another certificate is
// told apart from a file that holds no key.
bool UseMatchingKey(ssl::context& tls, const std::string& cert, const std::string& key,
                    std::string& error) {
  EVP_PKEY* pkey = nullptr;
  if (FILE* file = fopen(key.c_str(), "r")) {
    pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
  }
  if (!pkey) {
    error = "cannot read the TLS key " + key + ": not a PEM private key";
    return false;
  }
  bool matches = SSL_CTX_use_PrivateKey(tls.native_handle(), pkey) == 1 &&
                 SSL_CTX_check_private_key(tls.native_handle()) == 1;
  EVP_PKEY_free(pkey);
  if (!matches) error = "the TLS key " + key + " does not belong to the certificate " + cert;
  return matches;
}

}  // namespace

std::unique_ptr<ssl::context> LoadTlsContext(const std::string& cert, const std::string& key,
                                             std::string& error) {
  if (cert.empty() || key.empty()) {
    error = "TLS needs both a certificate and a key";
    return nullptr;
  }
  if (!BothReadable(cert, key, error)) return nullptr;
  std::unique_ptr<ssl::context> tls(new ssl::context(ssl::context::tls_server));
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  tls->use_certificate_chain_file(cert, ec);
  if (ec) {
    error = "cannot read the TLS certificate " + cert + ": " + ec.message();
    return nullptr;
  }
  if (!UseMatchingKey(*tls, cert, key, error)) return nullptr;
  return tls;
}

}  // namespace QORHttpDetail
