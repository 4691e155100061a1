// The platform's HTTP client, on libcurl. One connection is kept alive per
// client and reused by the next request to the same server.
//
// A request goes: OpenRequest, AddRequestHeaders (any number of lines, sent
// in the order added), SendRequest (performs the exchange: sends the body
// from the caller's buffer without a copy, or from a QORHttpBody piece by
// piece, and receives the whole answer),
// then GetResponseHeaders / Download / DownloadEx to read the answer.
// DownloadURL is a GET in one call, with the lines added since the last
// request. The next OpenRequest (or DownloadURL) starts afresh.
//
// Blocks handed out (header text, body, chunk) are NUL-terminated, owned by
// the caller and released with QORHttpClient::FreeBlock, also on failure.
//
// Settings (environment, read at each request): QOR_HTTP_CONNECT_TIMEOUT
// (seconds, default 30), QOR_HTTP_TIMEOUT (seconds without a byte moving
// before a connected transfer fails, default 300; fractions allowed),
// QOR_HTTP_MAX_ANSWER (bytes, default 256 MiB, at most 2 GiB - 2): a longer
// body, or header block, fails the transfer. Requests speak HTTP/1.1. TLS
// certificates and host names are always verified; only http and https URLs
// are fetched; redirects are not followed (a 3xx answer is an answer like any
// other).
//
// Trust and proxies (environment, read at each request): QOR_HTTP_CA_BUNDLE
// names a PEM file of authorities trusted in place of the system's (for an
// https proxy too). The proxy variables are libcurl's: https_proxy (or
// HTTPS_PROXY) for https URLs, http_proxy (lower case only) for http URLs,
// all_proxy for both, no_proxy (hosts, domains or addresses that go direct,
// "*" for all). QOR_HTTP_PROXY, when set, is the proxy of every request in
// their place ("http://HOST:PORT", or "https://..." for a proxy spoken to
// over TLS); set and empty, no proxy at all; no_proxy still applies. An https
// URL goes through a proxy as a CONNECT tunnel: the proxy sees the host and
// port, never the request (an http URL's request goes to the proxy whole).
//
// A TLS refusal (QOR_E_HTTP_TLS) sends nothing of the request; its failure
// reason says which check failed: a certificate for another host name, one
// expired (or not valid yet), one not signed by the trusted authorities, or
// a bundle that cannot be read.
//
// The platform's own credential: a request to a service whose key the
// platform holds (QORServiceCredentials.h) gets the line "Authorization:
// Bearer KEY" after the caller's lines, unless the caller added an
// Authorization line of its own; any other request gets nothing added.
//
// Thread safety: one client is used by one thread at a time; distinct
// clients may be used on distinct threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/QORHttpBody.h"
#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

// Progress of a request body being sent: bytes sent so far, of the total.
typedef void (*QORHttpProgressCallback)(void* context, uint64_t sent, uint64_t total);

class QOR_PLATFORM_EXPORT QORHttpClient {
 public:
  // Values of the flags, mode and levels that the callers pass.
  static const uint32_t kKeepConnection = 0x400000;   // OpenRequest, DownloadURL flags
  static const uint32_t kHeaderCoalesce = 0x40000000; // AddRequestHeaders mode
  static const uint32_t kQueryStatusCode = 19;        // GetResponseHeaders levels
  static const uint32_t kQueryRawHeaders = 22;

  // The three arguments (agent text, may be null; two options) are kept for
  // the platform's signature; callers pass (null, 1, 1).
  QORHttpClient(const char* agent = nullptr, int option1 = 1, int option2 = 1);
  ~QORHttpClient();
  QORHttpClient(const QORHttpClient&) = delete;
  QORHttpClient& operator=(const QORHttpClient&) = delete;

  // Starts a request, forgetting the previous answer and any header lines
  // not sent yet. "verb" is "GET" or "POST" (another verb is sent with the
  // body like a POST); "acceptTypes" may be null, else a null-terminated list
  // sent as one Accept line. "flags" is accepted and ignored: the connection
  // is always kept alive. Returns S_OK, or E_INVALIDARG for a verb that is not
  // a plain word, an empty URL or one holding control characters. A URL
  // that libcurl cannot parse (one holding a blank, for one) makes the
  // exchange fail with E_INVALIDARG; a "#fragment" is not sent.
  HRESULT OpenRequest(const QORUnicodeString& verb, const QORUnicodeString& url, uint32_t flags,
                      const char** acceptTypes);

  // Adds one header line, which must end in "\r\n", to the next request. A
  // line holding CR or LF anywhere before that ending, or not ending in it,
  // is refused with E_INVALIDARG and the request it would have joined is
  // marked failed: nothing of it is sent. Lines go out in the order added,
  // after Host; a line naming a header that libcurl would send itself
  // (Accept, Content-Type, Host) replaces it. A line with an empty value is
  // sent as "Name:". "mode" is accepted and ignored.
  HRESULT AddRequestHeaders(const QORUnicodeString& line, uint32_t mode);

  // Sends the request with "count" bytes of "body" (null and 0 for none; a
  // GET sends no body) and receives the whole answer. The body is sent from
  // the caller's buffer, which must stay valid during the call. Returns S_OK
  // when an answer (of any status) came, else a failure code: E_FAIL for a
  // refused header line, no open request or a libcurl that cannot be loaded,
  // QOR_E_HTTP_TIMEOUT, QOR_E_HTTP_CONNECT, QOR_E_HTTP_TOO_LARGE or
  // QOR_E_HTTP_TRANSFER.
  HRESULT SendRequest(const void* body, uint64_t count);
  // The same with "body" read piece by piece as it goes out, its length
  // announced beforehand (a GET sends none). When a file of the body fails
  // (it grew or shrank, or cannot be read; see QORHttpBody), the transfer is
  // aborted before the body is whole and the result is that read's code,
  // with the file's piece in "failedPiece"; else "failedPiece" is -1.
  HRESULT SendRequest(const QORHttpBody& body, int& failedPiece);

  // Ends the request; the answer stays readable. Returns S_OK, or E_FAIL
  // when no answer was received.
  HRESULT CloseRequest();

  // Level 19: the status code as text ("200"); level 22: the raw header
  // block, each line ending in "\r\n", the status line first. "*text" gets a
  // block, "length" its length; "index" is accepted and left as it is. The
  // raw block is the final response's (not that of a 100 Continue) and ends
  // with the blank line. Returns S_OK, E_INVALIDARG for another level, or
  // E_FAIL when no answer was received.
  HRESULT GetResponseHeaders(char** text, uint32_t& length, uint32_t& index, uint32_t level,
                             void* reserved);

  // The answer body as a block (whatever the status code), its byte count in
  // "size" (the value given on entry is ignored): the whole body, or what
  // DownloadEx has not handed out yet. The body is handed over once. Returns
  // 0 on success; non-zero when the exchange failed, there is no answer or
  // the body was already handed over ("*block" is then left as it was).
  int Download(uint32_t& size, char** block);

  // The answer body by chunks of at most "chunkSize" bytes: each call gives
  // the next chunk and its size with "*end" 0; the call after the last chunk
  // gives no block, size 0 and "*end" 1. Returns S_OK, E_INVALIDARG for a
  // chunk size of 0, or E_FAIL (with "*end" 1) when there is no answer.
  HRESULT DownloadEx(uint32_t chunkSize, uint32_t& size, char** block, int32_t* end);

  // GET "url" with the header lines added since the last request; the body
  // as for Download, its byte count in "size". Returns 0 on success, else a
  // failure code as SendRequest gives it (E_FAIL after a refused line).
  int DownloadURL(const QORUnicodeString& url, uint32_t flags, char** block, int32_t& size,
                  void* reserved);

  // The status code of the last answer, or 0.
  long GetStatusCode() const;

  // Why the last exchange failed: libcurl's text and the URL without user,
  // password, query or fragment (it may go to a trace); "" after a success.
  const char* GetLastErrorText() const;

  // Shows the progress of this client's request bodies; null goes back to
  // the default callback. Called on the sending thread, only as the count
  // of bytes sent grows.
  void SetProgressCallback(QORHttpProgressCallback callback, void* context);
  // The callback of every client that has set none (null for none).
  static void SetDefaultProgressCallback(QORHttpProgressCallback callback, void* context);

  // Releases a block handed out by this class.
  static void FreeBlock(void* block);

  // "url" as a trace or a failure reason may show it: without user name,
  // password, query and fragment.
  static std::string ShownUrl(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// The client's failure codes (QOR_E_HTTP_*) are rows of QORResultCodes.def.
