// The storage service's multipart/form-data reader, fed the input in pieces
// whose size the first byte chooses, as the network might cut it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QORHttpMultipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t delivered = 0;
  QORMultipartParser parser(
      "QORTyxWebServicesHelper_FormBoundary",
      [](const QORMultipartPart& part) { return part.name.size() < 8192; },
      [&delivered](const char*, size_t n) {
        delivered += n;
        return true;
      });
  for (size_t at = 0; at < body.size(); at += piece)
    if (!parser.Feed(body.data() + at, std::min(piece, body.size() - at))) break;
  // The parts' bytes are bytes of the body.
  if (delivered > body.size()) abort();
  return 0;
}
