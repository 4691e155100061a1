#include "QORStorageSupport.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "QORHttpServer.h"

namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

std::string QORRandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < bytes) {
    ssize_t n = read(fd, &raw[got], bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  if (got != bytes) {
    fprintf(stderr, "qor-storage-service: cannot read /dev/urandom\n");
    abort();
  }
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string QORSha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

QORMd5::QORMd5() : _ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(_ctx, EVP_md5(), nullptr); }

QORMd5::~QORMd5() { EVP_MD_CTX_free(_ctx); }

void QORMd5::Update(const char* data, size_t size) { EVP_DigestUpdate(_ctx, data, size); }

std::string QORMd5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(_ctx, digest, &size);
  return Hex(digest, size);
}

std::string QORSpaceOf(const std::string& context) {
  size_t dot = context.rfind('.');
  return dot == std::string::npos ? context : context.substr(dot + 1);
}

std::string QORAsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void QORAnswerJson(QORHttpResponse& res, int status, const std::string& json) {
  res.status = status;
  res.SetContent(json, "application/json");
}

void QORAnswerError(QORHttpResponse& res, int status, const std::string& code,
                    const std::string& description) {
  nlohmann::ordered_json body;
  body["error"] = code;
  body["error_description"] = description;
  QORAnswerJson(res, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string QORLoggable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out.empty() ? "-" : out;
}

namespace {

// An ASN.1 time as "2026-12-24 08:15:02 UTC".
std::string ShownTime(const ASN1_TIME* time) {
  struct tm parts = {};
  char text[32] = "";
  if (ASN1_TIME_to_tm(time, &parts) == 1)
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

std::string QORCertificateDatesProblem(const std::string& path, int64_t now) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return std::string();
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  if (!certificate) return std::string();
  time_t at = static_cast<time_t>(now);
  std::string problem;
  if (X509_cmp_time(X509_get0_notAfter(certificate), &at) < 0)
    problem = "has expired (on " + ShownTime(X509_get0_notAfter(certificate)) + ")";
  else if (X509_cmp_time(X509_get0_notBefore(certificate), &at) > 0)
    problem = "is not valid yet (from " + ShownTime(X509_get0_notBefore(certificate)) + ")";
  X509_free(certificate);
  return problem;
}
