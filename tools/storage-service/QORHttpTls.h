// The HTTP server's TLS context: its certificate chain and key, read and
// checked before the server listens.
#pragma once

#include <memory>
#include <string>

#include "QORHttpAsio.h"

namespace QORHttpDetail {

// A TLS server context (TLS 1.2 and later) with the PEM certificate chain at
// "cert" and its private key at "key". Null with a message in "error" naming
// the file and why: missing or unreadable, no certificate or key in it, or a
// key of another certificate. Both paths must be given.
std::unique_ptr<ssl::context> LoadTlsContext(const std::string& cert, const std::string& key,
                                             std::string& error);

}  // namespace QORHttpDetail
