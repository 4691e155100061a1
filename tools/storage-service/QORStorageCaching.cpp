/*
 * Works out from request headers whether an answer can be sent compressed or not at all. List
 * headers are joined into one value, split at commas and ranked by how exactly each entry names
 * what is wanted; gzip negotiation and tag matching both rest on this. QORCompressAnswer ties the
 * parts together and leaves the body as it was whenever compression is refused, fails or gains
 * nothing.
 */
#include "QORStorageCaching.h"

#include <zlib.h>

#include <cstdlib>
#include <vector>

#include "QORHttpServer.h"
#include "QORStorageSupport.h"

namespace {

const size_t kSmallestCompressed = 1024;

std::string Trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  return text.substr(start, text.find_last_not_of(" \t") + 1 - start);
}

// The comma-separated items of a list header, trimmed, empty ones left out.
// (No item of the lists read here holds a quoted comma.)
std::vector<std::string> Items(const std::string& value) {
  std::vector<std::string> items;
  // An empty value takes one pass and yields no item; the step past the end then stops the loop.
  for (size_t at = 0; at <= value.size();) {
    size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    std::string item = Trim(value.substr(at, end - at));
    if (!item.empty()) items.push_back(item);
    at = end + 1;
  }
  return items;
}

// The "q" parameter of an item's parameters ("q=0.5;level=1"); 1 without.
double Quality(const std::string& parameters) {
  for (size_t at = 0; at < parameters.size();) {
    size_t end = parameters.find(';', at);
    if (end == std::string::npos) end = parameters.size();
    std::string parameter = QORAsciiLower(Trim(parameters.substr(at, end - at)));
    if (parameter.compare(0, 2, "q=") == 0) {
      char* stop = nullptr;
      double q = strtod(parameter.c_str() + 2, &stop);
      // A malformed or out-of-range quality counts as 0, a refusal: "q=2" and "q=0.5x" both give
      // 0.
      return *stop == '\0' && q >= 0 && q <= 1 ? q : 0;
    }
    at = end + 1;
  }
  return 1;
}

}  // namespace

double QORListQuality(const std::string& value, const std::string& name) {
  std::string wanted = QORAsciiLower(name);
  size_t slash = wanted.find('/');
  std::string typeWildcard = slash == std::string::npos ? "" : wanted.substr(0, slash) + "/*";
  // 3: the name itself, 2: its type's wildcard, 1: the wildcard of all.
  int best = 0;
  double quality = -1;
  for (const std::string& item : Items(value)) {
    size_t semicolon = item.find(';');
    std::string entry = QORAsciiLower(Trim(item.substr(0, semicolon)));
    int rank = entry == wanted                                  ? 3
               : !typeWildcard.empty() && entry == typeWildcard ? 2
               : entry == "*" || entry == "*/*"                 ? 1
                                                                : 0;
    // A more exact entry wins wherever it stands, and among equals the first does. For "gzip", the
    // list "*;q=1, gzip;q=0" gives 1 at the wildcard, then 0 at the name itself, so gzip is
    // refused.
    if (rank <= best) continue;
    best = rank;
    quality = semicolon == std::string::npos ? 1 : Quality(item.substr(semicolon + 1));
  }
  return quality;
}

std::string QORRequestList(const QORHttpRequest& req, const char* name) {
  std::string joined;
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    joined += (joined.empty() ? "" : ", ") + it->second;
  return joined;
}

bool QORAcceptsGzip(const QORHttpRequest& req) {
  // Both a refusal (0) and no mention at all (-1) fail this test, so a request without the header
  // gets plain bytes.
  return QORListQuality(QORRequestList(req, "Accept-Encoding"), "gzip") > 0;
}

std::string QORGzip(const std::string& bytes, int level) {
  z_stream stream{};
  // 15 bits of window, and 16 more for a gzip header rather than zlib's.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::string();
  // deflateBound gives the largest size the output can reach, so a single deflate call with
  // Z_FINISH can complete the stream.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  // The length is read before deflateEnd, while the stream's state still stands.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

bool QORNoneMatch(const QORHttpRequest& req, const std::string& etag,
                  const std::string& otherEtag) {
  for (std::string tag : Items(QORRequestList(req, "If-None-Match"))) {
    if (tag == "*") return true;
    // The prefix is taken off the client's tag only, so callers pass their own tags without it,
    // quotes included.
    if (tag.compare(0, 2, "W/") == 0) tag.erase(0, 2);
    if (tag == etag || (!otherEtag.empty() && tag == otherEtag)) return true;
  }
  return false;
}

void QORAddVary(QORHttpResponse& res, const std::string& value) {
  auto vary = res.headers.find("Vary");
  if (vary == res.headers.end()) return res.SetHeader("Vary", value);
  // Compared item by item in any case, so "accept-encoding" already in the list is not added
  // again.
  for (const std::string& item : Items(vary->second))
    if (QORAsciiLower(item) == QORAsciiLower(value)) return;
  vary->second += ", " + value;
}

void QORCompressAnswer(const QORHttpRequest& req, QORHttpResponse& res) {
  if (res.file || res.headers.count("Content-Encoding")) return;
  // Set before the tests below, so that a plain answer carries it too: a cache must not reuse that
  // answer for clients whose Accept-Encoding differs.
  QORAddVary(res, "Accept-Encoding");
  if (res.body.size() < kSmallestCompressed || !QORAcceptsGzip(req)) return;
  // A page is made for one answer: zlib's default level gains nearly as
  // much as its smallest, in a fraction of the time.
  std::string compressed = QORGzip(res.body, 6);
  // An empty result means that zlib failed; the plain body is then still whole and is sent
  // instead.
  if (compressed.empty() || compressed.size() >= res.body.size()) return;
  res.body = std::move(compressed);
  res.SetHeader("Content-Encoding", "gzip");
}
