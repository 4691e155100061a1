// The store pages' reading of a request's list headers (Accept,
// Accept-Encoding, If-None-Match) and query, on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QORHttpServer.h"
#include "QORStorageCaching.h"
#include "QORStorageHtml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"text/html", "application/json", "gzip"}) {
    double q = QORListQuality(text, name);
    // A quality is a number from 0 to 1, or -1 for a name the list does not name.
    if (!(q == -1 || (q >= 0 && q <= 1))) abort();
  }
  QORHttpRequest req;
  req.headers.emplace("If-None-Match", text);
  req.headers.emplace("Accept-Encoding", text);
  QORNoneMatch(req, "\"a\"", "\"a-gzip\"");
  QORAcceptsGzip(req);
  QORQueryValue("/?" + text, "sort");
  return 0;
}
