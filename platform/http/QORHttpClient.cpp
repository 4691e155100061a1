// The HTTP client on one libcurl easy handle per client. The handle is reset
// between requests (which keeps its connection cache), so a second request
// to the same server reuses the open connection.
#include "http/QORHttpClient.h"

#include <strings.h>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "http/QORServiceCredentials.h"
#include "system/QORFailureReasons.h"
#include "system/QORServiceLibraries.h"

namespace {

const double kDefaultConnectTimeout = 30;
const double kDefaultStallTimeout = 300;
const uint64_t kDefaultMaxAnswer = 256ull << 20;
// Sizes reach callers as 32-bit signed counts (DownloadURL), so no setting
// can raise the limit beyond what they can carry.
const uint64_t kLargestMaxAnswer = 0x7FFFFFFEull;

// OpenSSL's verification results (X509_V_ERR_*) that libcurl hands over.
const long kVerifyNoIssuer = 2;          // unable to get issuer certificate
const long kVerifyNotYetValid = 9;       // certificate is not yet valid
const long kVerifyExpired = 10;          // certificate has expired
const long kVerifySelfSigned = 18;       // depth zero self-signed certificate
const long kVerifySelfSignedChain = 19;  // self-signed certificate in chain
const long kVerifyNoLocalIssuer = 20;    // unable to get local issuer certificate
const long kVerifyLeafUnverified = 21;   // unable to verify the first certificate

std::mutex g_defaultProgressMutex;
QORHttpProgressCallback g_defaultProgress = nullptr;
void* g_defaultProgressContext = nullptr;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A positive number of seconds from the environment, else the default.
double SecondsSetting(const char* name, double fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  double value = strtod(text, &end);
  if (*end || !(value > 0) || value > 1e7) return fallback;
  return value;
}

uint64_t MaxAnswerSetting() {
  const char* text = getenv("QOR_HTTP_MAX_ANSWER");
  if (!text || !*text) return kDefaultMaxAnswer;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (*end || value == 0 || text[0] == '-') return kDefaultMaxAnswer;
  return std::min<uint64_t>(value, kLargestMaxAnswer);
}

// The one place where libcurl's codes become the client's result codes.
HRESULT ResultFromCurl(CURLcode code, bool overLimit) {
  if (overLimit) return QOR_E_HTTP_TOO_LARGE;
  switch (code) {
    case CURLE_OK:
      return S_OK;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return QOR_E_HTTP_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return QOR_E_HTTP_TIMEOUT;
    case CURLE_FILESIZE_EXCEEDED:
      return QOR_E_HTTP_TOO_LARGE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return QOR_E_HTTP_TLS;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return E_INVALIDARG;
    case CURLE_OUT_OF_MEMORY:
      return E_OUTOFMEMORY;
    default:
      return QOR_E_HTTP_TRANSFER;
  }
}

// A malloc'd, NUL-terminated copy of "count" bytes, or null when out of memory.
char* NewBlock(const char* bytes, size_t count) {
  char* block = static_cast<char*>(malloc(count + 1));
  if (!block) return nullptr;
  if (count) memcpy(block, bytes, count);
  block[count] = '\0';
  return block;
}

// The URL without what may carry a secret: user name and password, query
// and fragment.
std::string UrlForTrace(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  size_t authority = shown.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  size_t pathStart = shown.find('/', authority);
  size_t at = shown.rfind('@', pathStart);
  if (at != std::string::npos && at >= authority) shown.erase(authority, at + 1 - authority);
  return shown;
}

// Why TLS failed when the server answered in plain HTTP.
const char kPlainHttpAnswer[] =
    "the server answers without TLS (plain HTTP): use an http:// URL for it";

// The authorities trusted, as a reason names them.
std::string TrustedAuthorities() {
  const char* bundle = getenv("QOR_HTTP_CA_BUNDLE");
  if (bundle && *bundle)
    return std::string("the authorities of QOR_HTTP_CA_BUNDLE (") + bundle + ")";
  return "the system's authorities";
}

// Why TLS with "url" failed, from libcurl's code, OpenSSL's verification
// result and libcurl's words; "" when they say nothing more precise.
std::string TlsRefusal(CURLcode code, long verify, const char* curlText) {
  switch (verify) {
    case kVerifyExpired:
      return "the server's certificate has expired";
    case kVerifyNotYetValid:
      return "the server's certificate is not valid yet";
    case kVerifyNoIssuer:
    case kVerifySelfSigned:
    case kVerifySelfSignedChain:
    case kVerifyNoLocalIssuer:
    case kVerifyLeafUnverified:
      return "the server's certificate is not signed by " + TrustedAuthorities() +
             "; to trust the authority that signed it, set QOR_HTTP_CA_BUNDLE to a PEM file of "
             "its certificate";
    default:
      break;
  }
  // libcurl checks the host name itself, once OpenSSL has found the chain
  // sound, and says so in its words.
  if (code == CURLE_PEER_FAILED_VERIFICATION && strstr(curlText, "target host name"))
    return "the server's certificate is for another host name";
  if (code == CURLE_SSL_CACERT_BADFILE) return "cannot read " + TrustedAuthorities();
  // OpenSSL's words when the first answer to its hello is not TLS at all:
  // the server speaks plain HTTP there.
  if (code == CURLE_SSL_CONNECT_ERROR &&
      (strstr(curlText, "wrong version number") || strstr(curlText, "packet length too long")))
    return kPlainHttpAnswer;
  return std::string();
}

// Why an exchange failed, for the failure reasons: what the code means, the
// URL (as for a trace) and libcurl's or the system's own words; for TLS,
// what the verification found ("tls").
std::string FailureText(HRESULT hr, const std::string& url, const char* curlText, long osErrno,
                        const std::string& tls) {
  std::string detail = curlText;
  if (hr == QOR_E_HTTP_CONNECT && osErrno != 0) detail = strerror(static_cast<int>(osErrno));
  if (hr == QOR_E_HTTP_CONNECT) return "cannot connect to " + url + ": " + detail;
  if (hr == QOR_E_HTTP_TIMEOUT) return url + " timed out: " + detail;
  if (hr == QOR_E_HTTP_TOO_LARGE)
    return "the answer of " + url + " is over the limit of " + std::to_string(MaxAnswerSetting()) +
           " bytes (QOR_HTTP_MAX_ANSWER)";
  if (hr == QOR_E_HTTP_TLS && tls == kPlainHttpAnswer) return "TLS with " + url + " failed: " + tls;
  if (hr == QOR_E_HTTP_TLS && !tls.empty())
    return "TLS with " + url + " refused: " + tls + " (" + detail + ")";
  if (hr == QOR_E_HTTP_TLS) return "TLS with " + url + " failed: " + detail;
  if (hr == E_INVALIDARG) return "not an http or https URL: " + url + " (" + detail + ")";
  return "the exchange with " + url + " failed: " + detail;
}

// What an answer of status 300 or more says: its status line's reason and,
// when the body is JSON, its "error_description" (else its "error").
std::string RefusalText(const std::string& verb, const std::string& url, long status,
                        const std::string& headers, const char* body, size_t size) {
  std::string text = verb + " " + url + " answered " + std::to_string(status);
  size_t lineEnd = headers.find("\r\n");
  std::string statusLine = headers.substr(0, lineEnd);
  size_t phrase = statusLine.find(' ', statusLine.find(' ') + 1);
  if (phrase != std::string::npos && phrase + 1 < statusLine.size())
    text += " " + statusLine.substr(phrase + 1);
  if (status >= 300 && status < 400) text += " (redirects are not followed)";
  nlohmann::json answer = nlohmann::json::parse(body, body + size, nullptr, false);
  if (answer.is_object()) {
    for (const char* member : {"error_description", "error"}) {
      auto it = answer.find(member);
      if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
        text += ": " + it->get<std::string>();
        break;
      }
    }
  }
  return text;
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isalpha(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A growable malloc'd buffer that can hand its bytes over without a copy.
class Body {
 public:
  ~Body() { free(_data); }
  size_t size() const { return _size; }
  const char* data() const { return _data; }
  void Clear() {
    free(_data);
    _data = nullptr;
    _size = _capacity = 0;
  }
  bool Append(const char* bytes, size_t count) {
    if (_size + count + 1 > _capacity) {
      size_t capacity = std::max({_capacity * 2, _size + count + 1, static_cast<size_t>(16384)});
      char* grown = static_cast<char*>(realloc(_data, capacity));
      if (!grown) return false;
      _data = grown;
      _capacity = capacity;
    }
    memcpy(_data + _size, bytes, count);
    _size += count;
    return true;
  }
  // Gives the bytes from "offset" on as a NUL-terminated block; from offset
  // 0 the buffer itself is handed over and this body is left empty.
  char* Take(size_t offset) {
    if (offset == 0 && _data) {
      _data[_size] = '\0';
      char* block = _data;
      _data = nullptr;
      _size = _capacity = 0;
      return block;
    }
    if (offset >= _size) return NewBlock("", 0);
    return NewBlock(_data + offset, _size - offset);
  }

 private:
  char* _data = nullptr;
  size_t _size = 0;
  size_t _capacity = 0;
};

}  // namespace

struct QORHttpClient::Impl {
  CURLM* multi = nullptr;  // holds the connection cache across requests
  CURL* curl = nullptr;
  std::string agent;
  QORHttpProgressCallback progress = nullptr;
  void* progressContext = nullptr;

  // The request being built.
  bool opened = false;
  std::string verb;
  std::string url;
  std::vector<std::string> lines;  // header lines without their CR LF
  bool lineRefused = false;

  // The last answer.
  bool answered = false;
  HRESULT lastResult = S_OK;
  long status = 0;
  std::string headers;  // raw header block of the final response
  Body body;
  size_t bodyOffset = 0;  // what DownloadEx has handed out
  bool bodyTaken = false; // Download handed the body over
  uint64_t maxAnswer = kDefaultMaxAnswer;
  bool overLimit = false;
  uint64_t lastReportedSent = 0;
  // A body sent piece by piece: where its reading is, and why it failed.
  const QORHttpBody* pieces = nullptr;
  uint64_t piecesOffset = 0;
  HRESULT piecesFailure = S_OK;
  int failedPiece = -1;
  char errorText[CURL_ERROR_SIZE] = {0};
  std::string lastError;

  void ForgetAnswer() {
    answered = false;
    status = 0;
    headers.clear();
    body.Clear();
    bodyOffset = 0;
    bodyTaken = false;
    overLimit = false;
  }

  void StartRequest(const std::string& newVerb, const std::string& newUrl) {
    ForgetAnswer();
    opened = true;
    verb = newVerb;
    url = newUrl;
  }

  void EndRequest() {
    opened = false;
    lines.clear();
    lineRefused = false;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    Impl* self = static_cast<Impl*>(user);
    size_t n = size * count;
    if (self->headers.size() + n > self->maxAnswer) {
      self->overLimit = true;
      return 0;
    }
    // Each response (a 100 Continue, then the final one) starts with its
    // status line; only the last one's block is kept.
    if (n >= 5 && memcmp(data, "HTTP/", 5) == 0) self->headers.clear();
    self->headers.append(data, n);
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Impl* self = static_cast<Impl*>(user);
    size_t n = size * count;
    if (self->body.size() + n > self->maxAnswer) {
      self->overLimit = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    return self->body.Append(data, n) ? n : 0;
  }

  // Gives libcurl the next bytes of a body sent piece by piece; a file that
  // fails aborts the transfer, so that the body never goes out whole.
  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    Impl* self = static_cast<Impl*>(user);
    size_t copied = 0;
    HRESULT hr =
        self->pieces->Read(self->piecesOffset, buffer, size * count, copied, self->failedPiece);
    if (FAILED(hr)) {
      self->piecesFailure = hr;
      return CURL_READFUNC_ABORT;
    }
    self->piecesOffset += copied;
    return copied;
  }

  // Moves the reading of a body sent piece by piece, for libcurl to send it
  // again on a new connection when a kept one turned out closed.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    Impl* self = static_cast<Impl*>(user);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<uint64_t>(offset) > self->pieces->GetSize())
      return CURL_SEEKFUNC_FAIL;
    self->piecesOffset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    Impl* self = static_cast<Impl*>(user);
    QORHttpProgressCallback callback = self->progress;
    void* context = self->progressContext;
    if (!callback) {
      std::lock_guard<std::mutex> lock(g_defaultProgressMutex);
      callback = g_defaultProgress;
      context = g_defaultProgressContext;
    }
    uint64_t sent = static_cast<uint64_t>(ulnow);
    if (callback && ultotal > 0 && sent != self->lastReportedSent) {
      self->lastReportedSent = sent;
      callback(context, sent, static_cast<uint64_t>(ultotal));
    }
    return 0;
  }

  bool WantsProgress() {
    if (progress) return true;
    std::lock_guard<std::mutex> lock(g_defaultProgressMutex);
    return g_defaultProgress != nullptr;
  }

  // The easy handle and the connection cache, made at the first exchange,
  // which loads libcurl. Returns S_OK; E_FAIL, with the reason kept, when
  // libcurl cannot be loaded; or E_OUTOFMEMORY.
  HRESULT MakeHandles() {
    if (curl && multi) return S_OK;
    std::string why;
    if (!QORLoadServiceLibrary(QorLibraryCurl, why)) {
      lastError = why + " (" + UrlForTrace(url) + ")";
      QORFailureReasons::Record(QorFailureHttp, E_FAIL, why);
      return E_FAIL;
    }
    if (!curl) {
      InitCurlOnce();
      curl = curl_easy_init();
    }
    if (!multi) multi = curl_multi_init();
    return curl && multi ? S_OK : E_OUTOFMEMORY;
  }

  // Sends the request built so far with "count" bytes of "data", or with
  // "sent" when it is not null, and receives the whole answer.
  HRESULT Perform(const void* data, uint64_t count, const QORHttpBody* sent = nullptr) {
    ForgetAnswer();
    piecesFailure = S_OK;
    failedPiece = -1;
    if (!opened || lineRefused) {
      EndRequest();
      lastResult = E_FAIL;
      return E_FAIL;
    }
    HRESULT made = MakeHandles();
    if (FAILED(made)) {
      EndRequest();
      lastResult = made;
      return made;
    }
    curl_easy_reset(curl);
    maxAnswer = MaxAnswerSetting();
    double connectTimeout = SecondsSetting("QOR_HTTP_CONNECT_TIMEOUT", kDefaultConnectTimeout);
    double stallTimeout = SecondsSetting("QOR_HTTP_TIMEOUT", kDefaultStallTimeout);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 throughout, so that the raw header block reads the same over
    // http and https.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A private authority trusted by setting, in place of the system's (for
    // the proxy too, when it speaks TLS).
    const char* bundle = getenv("QOR_HTTP_CA_BUNDLE");
    if (bundle && *bundle) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, bundle);
      curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    }
    // Without it libcurl reads https_proxy, http_proxy, all_proxy; no_proxy
    // applies either way; an empty value means no proxy.
    const char* proxy = getenv("QOR_HTTP_PROXY");
    if (proxy) curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::ceil(connectTimeout * 1000)));
    // Transfer() watches for a stall to the millisecond; libcurl's own check,
    // a little later, only backs it up.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(stallTimeout)) + 2);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswer));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    if (!agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    if (WantsProgress()) {
      lastReportedSent = 0;
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    }

    if (verb == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (sent) {
      // The body is read as it goes out, into libcurl's send buffer; its
      // length goes ahead as Content-Length.
      pieces = sent;
      piecesOffset = 0;
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Impl::OnRead);
      curl_easy_setopt(curl, CURLOPT_READDATA, this);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &Impl::OnSeek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(sent->GetSize()));
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
      if (verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else {
      // The body goes out from the caller's buffer, without a copy.
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data ? data : "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(data ? count : 0));
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
      if (verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    curl_slist* list = nullptr;
    bool hasAccept = false, hasAuthorization = false;
    for (const std::string& line : lines) {
      list = curl_slist_append(list, CurlHeader(line).c_str());
      hasAccept = hasAccept || strncasecmp(line.c_str(), "Accept:", 7) == 0;
      hasAuthorization = hasAuthorization || strncasecmp(line.c_str(), "Authorization:", 14) == 0;
    }
    // The platform's own credential for its services, after the caller's
    // lines; a caller that sends its own keeps it.
    std::string key = hasAuthorization ? std::string() : QORFindServiceKey(url);
    if (!key.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + key).c_str());
    // Only the lines the caller added: no default "Accept: */*", and no
    // "Expect: 100-continue" round trip before large bodies.
    if (!hasAccept) list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    errorText[0] = '\0';
    CURLcode code = Transfer(stallTimeout);
    curl_slist_free_all(list);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    EndRequest();
    pieces = nullptr;

    // A file of the body failed: the file's read has kept the reason.
    if (FAILED(piecesFailure)) {
      lastError = "a file of the body failed while it was sent (" + UrlForTrace(url) + ")";
      lastResult = piecesFailure;
      ForgetAnswer();
      return lastResult;
    }
    lastResult = ResultFromCurl(code, overLimit);
    if (FAILED(lastResult)) {
      const char* curlText = errorText[0] ? errorText : curl_easy_strerror(code);
      lastError = std::string(curlText) + " (" + UrlForTrace(url) + ")";
      long osErrno = 0, verify = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
      QORFailureReasons::Record(QorFailureHttp, lastResult,
                                FailureText(lastResult, UrlForTrace(url), curlText, osErrno,
                                            TlsRefusal(code, verify, curlText)));
      ForgetAnswer();
      return lastResult;
    }
    lastError.clear();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answered = true;
    if (status >= 300)
      QORFailureReasons::Record(QorFailureHttp, E_FAIL,
                                RefusalText(verb, UrlForTrace(url), status, headers, body.data(),
                                            body.size()));
    return S_OK;
  }

  // Runs the transfer. Once connected, a transfer in which no byte moves
  // for "stallSeconds" fails as timed out.
  CURLcode Transfer(double stallSeconds) {
    typedef std::chrono::steady_clock Clock;
    const auto stall = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(stallSeconds));
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    Clock::time_point lastMove = Clock::now();
    curl_off_t moved = -1;
    CURLcode code = CURLE_OK;
    bool stalled = false;
    int running = 1;
    while (running) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (!running) break;
      curl_off_t pretransfer = 0, up = 0, down = 0;
      long headerBytes = 0;
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &headerBytes);
      Clock::time_point now = Clock::now();
      if (pretransfer == 0 || up + down + headerBytes != moved) {
        moved = up + down + headerBytes;  // still connecting, or bytes moved
        lastMove = now;
      } else if (now - lastMove >= stall) {
        stalled = true;
        break;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(lastMove + stall - now);
      int waitMs = static_cast<int>(std::min<int64_t>(std::max<int64_t>(wait.count() + 1, 1), 1000));
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    if (!stalled) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
      }
    }
    curl_multi_remove_handle(multi, curl);
    if (stalled) {
      snprintf(errorText, sizeof errorText, "no byte moved for %g s", stallSeconds);
      return CURLE_OPERATION_TIMEDOUT;
    }
    return code;
  }

  // libcurl drops a custom header whose value is empty ("Name:"); written
  // "Name;" it is sent as "Name:".
  static std::string CurlHeader(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return line;
    if (line.find_first_not_of(" \t", colon + 1) != std::string::npos) return line;
    return line.substr(0, colon) + ";";
  }

  int TakeBody(char** block, size_t& size) {
    if (!answered || bodyTaken) return E_FAIL;
    size = body.size() > bodyOffset ? body.size() - bodyOffset : 0;
    char* taken = body.Take(bodyOffset);
    if (!taken) return E_OUTOFMEMORY;
    *block = taken;
    bodyTaken = true;
    return 0;
  }
};

// libcurl is set up at the first exchange, not here: every helper holds a
// client, and a program that never goes on the web need not load libcurl.
QORHttpClient::QORHttpClient(const char* agent, int, int) : _impl(new Impl) {
  if (agent) _impl->agent = agent;
}

QORHttpClient::~QORHttpClient() {
  if (_impl->curl) curl_easy_cleanup(_impl->curl);
  if (_impl->multi) curl_multi_cleanup(_impl->multi);
}

HRESULT QORHttpClient::OpenRequest(const QORUnicodeString& verb, const QORUnicodeString& url,
                                   uint32_t, const char** acceptTypes) {
  _impl->EndRequest();
  _impl->ForgetAnswer();
  const std::string& method = verb.ToUTF8();
  const std::string& target = url.ToUTF8();
  if (!IsToken(method) || target.empty() || HasControlCharacter(target)) {
    QORFailureReasons::Record(QorFailureHttp, E_INVALIDARG,
                              target.empty() ? "no URL to send " + method + " to"
                                             : "not a URL: " + UrlForTrace(target));
    return E_INVALIDARG;
  }
  _impl->StartRequest(method, target);
  if (acceptTypes && acceptTypes[0]) {
    std::string accept = "Accept: ";
    for (const char** type = acceptTypes; *type; ++type) {
      if (type != acceptTypes) accept += ", ";
      accept += *type;
    }
    return AddRequestHeaders(QORUnicodeString(accept + "\r\n"), kHeaderCoalesce);
  }
  return S_OK;
}

HRESULT QORHttpClient::AddRequestHeaders(const QORUnicodeString& line, uint32_t) {
  const std::string& text = line.ToUTF8();
  size_t size = text.size();
  bool wellFormed = size > 2 && text.compare(size - 2, 2, "\r\n") == 0 &&
                    text.find_first_of("\r\n") == size - 2 && text.find('\0') == std::string::npos &&
                    text.find(':') != std::string::npos && text[0] != ' ' && text[0] != '\t';
  if (!wellFormed) {
    // The request this line would have joined must not go out without it.
    _impl->lineRefused = true;
    QORFailureReasons::Record(QorFailureHttp, E_INVALIDARG,
                              "refused the header line " + text.substr(0, text.find(':')) +
                                  " (a line break inside, or no CR LF at its end): the request "
                                  "to " + UrlForTrace(_impl->url) + " is not sent");
    return E_INVALIDARG;
  }
  _impl->lines.push_back(text.substr(0, size - 2));
  return S_OK;
}

HRESULT QORHttpClient::SendRequest(const void* body, uint64_t count) {
  return _impl->Perform(body, count);
}

HRESULT QORHttpClient::SendRequest(const QORHttpBody& body, int& failedPiece) {
  HRESULT hr = _impl->Perform(nullptr, 0, &body);
  failedPiece = _impl->failedPiece;
  return hr;
}

HRESULT QORHttpClient::CloseRequest() { return _impl->answered ? S_OK : E_FAIL; }

HRESULT QORHttpClient::GetResponseHeaders(char** text, uint32_t& length, uint32_t&,
                                          uint32_t level, void*) {
  if (!text) return E_POINTER;
  if (level != kQueryStatusCode && level != kQueryRawHeaders) return E_INVALIDARG;
  if (!_impl->answered) return E_FAIL;
  std::string value =
      level == kQueryStatusCode ? std::to_string(_impl->status) : _impl->headers;
  char* block = NewBlock(value.data(), value.size());
  if (!block) return E_OUTOFMEMORY;
  *text = block;
  length = static_cast<uint32_t>(value.size());
  return S_OK;
}

int QORHttpClient::Download(uint32_t& size, char** block) {
  if (!block) return E_POINTER;
  size_t taken = 0;
  int result = _impl->TakeBody(block, taken);
  if (result == 0) size = static_cast<uint32_t>(taken);
  return result;
}

HRESULT QORHttpClient::DownloadEx(uint32_t chunkSize, uint32_t& size, char** block, int32_t* end) {
  if (!block || !end) return E_POINTER;
  size = 0;
  if (chunkSize == 0) return E_INVALIDARG;
  if (!_impl->answered || _impl->bodyTaken) {
    *end = 1;
    return E_FAIL;
  }
  Impl& impl = *_impl;
  if (impl.bodyOffset >= impl.body.size()) {
    *end = 1;
    return S_OK;
  }
  size_t n = std::min<size_t>(chunkSize, impl.body.size() - impl.bodyOffset);
  char* chunk = NewBlock(impl.body.data() + impl.bodyOffset, n);
  if (!chunk) return E_OUTOFMEMORY;
  impl.bodyOffset += n;
  *block = chunk;
  size = static_cast<uint32_t>(n);
  *end = 0;
  return S_OK;
}

int QORHttpClient::DownloadURL(const QORUnicodeString& url, uint32_t, char** block, int32_t& size,
                               void*) {
  if (!block) return E_POINTER;
  const std::string& target = url.ToUTF8();
  if (target.empty() || HasControlCharacter(target)) {
    _impl->EndRequest();
    _impl->ForgetAnswer();
    QORFailureReasons::Record(QorFailureHttp, E_INVALIDARG,
                              target.empty() ? "no URL to send GET to"
                                             : "not a URL: " + UrlForTrace(target));
    return E_INVALIDARG;
  }
  // The header lines added since the last request go with this one.
  std::vector<std::string> lines = std::move(_impl->lines);
  bool refused = _impl->lineRefused;
  _impl->StartRequest("GET", target);
  _impl->lines = std::move(lines);
  _impl->lineRefused = refused;
  HRESULT hr = _impl->Perform(nullptr, 0);
  if (FAILED(hr)) return hr;
  size_t taken = 0;
  int result = _impl->TakeBody(block, taken);
  if (result == 0) size = static_cast<int32_t>(taken);
  return result;
}

long QORHttpClient::GetStatusCode() const { return _impl->answered ? _impl->status : 0; }

const char* QORHttpClient::GetLastErrorText() const { return _impl->lastError.c_str(); }

void QORHttpClient::SetProgressCallback(QORHttpProgressCallback callback, void* context) {
  _impl->progress = callback;
  _impl->progressContext = context;
}

void QORHttpClient::SetDefaultProgressCallback(QORHttpProgressCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(g_defaultProgressMutex);
  g_defaultProgress = callback;
  g_defaultProgressContext = context;
}

void QORHttpClient::FreeBlock(void* block) { free(block); }

std::string QORHttpClient::ShownUrl(const std::string& url) { return UrlForTrace(url); }
