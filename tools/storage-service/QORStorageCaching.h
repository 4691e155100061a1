// Answers that travel light: compressed with gzip (zlib) for a client that
// takes it, and validated by entity tags, so that a client that holds the
// current bytes is answered 304 Not Modified with no body.
//
// Thread safety: every function may be called from several threads at once.
#pragma once

#include <string>

struct QORHttpRequest;
struct QORHttpResponse;

// The quality that a list header's value ("gzip;q=0.5, br", "text/html,
// */*;q=0.8") gives "name" (a coding, or a media type "type/subtype"): that
// of its own entry, else of its most specific wildcard ("type/*", then "*/*"
// or "*"); -1 when nothing in the list names it. Names compare in any case.
double QORListQuality(const std::string& value, const std::string& name);

// The values of every header line "name" of the request, joined by commas.
std::string QORRequestList(const QORHttpRequest& req, const char* name);

// Whether the request's Accept-Encoding takes gzip (a quality above 0).
bool QORAcceptsGzip(const QORHttpRequest& req);

// "bytes" as a gzip stream at zlib's "level" (1 fastest to 9 smallest).
// Empty when zlib fails (it then has no memory).
std::string QORGzip(const std::string& bytes, int level);

// Whether the request's If-None-Match names one of the two tags ("*" names
// any), compared as weak tags are (a W/ prefix is passed over).
bool QORNoneMatch(const QORHttpRequest& req, const std::string& etag,
                  const std::string& otherEtag = "");

// Adds "value" to the answer's Vary, once.
void QORAddVary(QORHttpResponse& res, const std::string& value);

// Compresses the answer's text body with gzip when the client takes it and
// the body is large enough to gain (1 KiB or more); adds Vary:
// Accept-Encoding either way. An answer sent from a file, or already
// encoded, is left as it is.
void QORCompressAnswer(const QORHttpRequest& req, QORHttpResponse& res);
