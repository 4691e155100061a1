// Small helpers of the storage service: secrets, digests, answers.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

struct QORHttpResponse;

// "bytes" bytes from /dev/urandom as lower-case hex. Aborts the process when
// the random source cannot be read: a guessable secret is never handed out.
std::string QORRandomHex(size_t bytes);

// SHA-256 of "text" as lower-case hex. Tickets and receipts are kept in the
// store only in this form.
std::string QORSha256Hex(const std::string& text);

// An MD5 digest computed piece by piece.
// Thread safety: one object per thread.
class QORMd5 {
 public:
  QORMd5();
  ~QORMd5();
  QORMd5(const QORMd5&) = delete;
  QORMd5& operator=(const QORMd5&) = delete;
  void Update(const char* data, size_t size);
  // The digest as 32 lower-case hex digits; call once.
  std::string HexDigest();

 private:
  EVP_MD_CTX* _ctx;
};

// Why the first certificate of the PEM file "path" is out of its dates at
// second "now": "has expired (on 2026-12-24 08:15:02 UTC)" or "is not valid
// yet (from ...)"; "" when it is within them or cannot be read (the TLS set-up
// says why then).
std::string QORCertificateDatesProblem(const std::string& path, int64_t now);

// The collaborative space that a security context names: the text after its
// last '.' (contexts read ROLE.ORGANIZATION.SPACE); the whole context when
// it has no '.'.
std::string QORSpaceOf(const std::string& context);

// Lower-case copy of an ASCII text.
std::string QORAsciiLower(std::string text);

// Text as it may appear in the log: bytes outside printable ASCII, and "%",
// are written as %XX, so that a request cannot forge log lines; "-" for "".
std::string QORLoggable(const std::string& text);

// Sets a JSON answer: the body and "application/json".
void QORAnswerJson(QORHttpResponse& res, int status, const std::string& json);

// Sets an error answer {"error":CODE,"error_description":TEXT}.
void QORAnswerError(QORHttpResponse& res, int status, const std::string& code,
                    const std::string& description);
