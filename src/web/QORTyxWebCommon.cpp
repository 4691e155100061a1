#include "QORTyxWebCommon.h"

#include <cstdio>

#include "system/QORSystem.h"

namespace QORTyxWeb {

void AddJsonHeaders(QORHttpClient& client, const QORUnicodeString& securityContext,
                    const QORUnicodeString* csrfToken) {
  const uint32_t mode = QORHttpClient::kHeaderCoalesce;
  client.AddRequestHeaders("Accept: application/json\r\n", mode);
  client.AddRequestHeaders("Content-Type: application/json\r\n", mode);
  client.AddRequestHeaders("SecurityContext: ctx::" + securityContext + "\r\n", mode);
  if (csrfToken) client.AddRequestHeaders("TLM_CSRF_TOKEN: " + *csrfToken + "\r\n", mode);
}

QORUnicodeString FileNameOf(const QORUnicodeString& path) {
  QORUnicodeString directory;
  QORUnicodeString name;
  QORSplitPathEx(&path, &directory, &name);
  return name;
}

void PrintFailure(const char* line) {
  printf("%s", line);
  fflush(stdout);
}

QORUnicodeString PercentEncode(const QORUnicodeString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text.ToUTF8()) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return QORUnicodeString(encoded);
}

}  // namespace QORTyxWeb
