/*
 * Decides whether a request may be served, from names and secrets fixed in the constructor. Admit
 * runs the checks in order and stops at the first that fails: one Host header with a known name,
 * then Origin for methods that may change something, then the credential. Both header checks end
 * in the same list of names. ServeLogin is the one way in without a credential: it trades the
 * login token for the cookie that HasCredential accepts on later requests.
 */
#include "QORStorageAccess.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "QORStorageHtml.h"
#include "QORStorageSupport.h"

namespace {

const char kLoginPath[] = "/login";
const size_t kSecretBytes = 32;

// The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both;
// only the contents are compared in constant time.
bool SameSecret(const std::string& given, const std::string& secret) {
  return given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  return text.substr(start, text.find_last_not_of(" \t") + 1 - start);
}

// Whether "name" ends in a port: "host:8443", "[::1]:8443".
bool HasPort(const std::string& name) {
  size_t colon = name.rfind(':');
  if (colon == std::string::npos || colon + 1 == name.size()) return false;
  // In "[::1]" the last colon lies inside the brackets and belongs to the address, not to a port.
  if (name[0] == '[' && name.rfind(']') > colon) return false;
  // A name without brackets that has more than one colon, such as "::1", counts as a bare address
  // without a port.
  return name.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
         (name[0] == '[' || name.find(':') == colon);
}

// Sets the refusal: a page for a browser, else the service's JSON error;
// and says why in the log.
bool Refuse(const QORHttpRequest& req, QORHttpResponse& res, int status, const char* code,
            const char* heading, const std::string& why) {
  // Method and path come from the client, so they pass through QORLoggable; callers do the same
  // with request text they put into "why".
  fprintf(stderr, "qor-storage-service: refused %s %s: %s\n", QORLoggable(req.method).c_str(),
          QORLoggable(req.path).c_str(), why.c_str());
  fflush(stderr);
  if (req.Header("Accept").find("text/html") != std::string::npos) {
    QORAnswerPageError(res, status, heading, why);
  } else {
    QORAnswerError(res, status, code, why);
  }
  if (status == 401) res.SetHeader("WWW-Authenticate", "Bearer realm=\"qor-storage-service\"");
  // Always false, so that Admit can refuse and return in one statement.
  return false;
}

}  // namespace

QORStorageAccess::QORStorageAccess(const std::string& baseUrl,
                                   const std::vector<std::string>& allowHosts,
                                   const std::string& key)
    : _baseUrl(baseUrl),
      _allowHosts(allowHosts),
      _key(key.empty() ? QORRandomHex(kSecretBytes) : key),
      _loginToken(QORRandomHex(kSecretBytes)),
      _cookieValue(QORRandomHex(kSecretBytes)) {
  size_t sep = baseUrl.find("://");
  _scheme = baseUrl.substr(0, sep);
  std::string hostPort = QORAsciiLower(baseUrl.substr(sep + 3));
  _port = hostPort.substr(hostPort.rfind(':') + 1);
  // Clients leave a scheme's default port out of Host, so on 443 for https or 80 for http each
  // name is also listed bare.
  bool defaultPort = _port == (_scheme == "https" ? "443" : "80");
  for (const std::string& name :
       {std::string("127.0.0.1"), std::string("[::1]"), std::string("localhost"),
        hostPort.substr(0, hostPort.rfind(':'))}) {
    _hosts.push_back(name + ":" + _port);
    if (defaultPort) _hosts.push_back(name);
  }
  for (const std::string& name : allowHosts)
    (HasPort(name) ? _hosts : _anyPort).push_back(QORAsciiLower(name));
  // Cookies are kept per host, not per port: each service's has a name of
  // its own, so that logging into one keeps the other's.
  _cookieName = "qor_session_" + _port;
}

std::string QORStorageAccess::LoginUrl() const {
  return _baseUrl + kLoginPath + "?token=" + _loginToken;
}

std::string QORStorageAccess::CredentialsText(bool allowedHosts) const {
  std::string text = _baseUrl + " " + _key + "\n";
  std::string host = _baseUrl.substr(_baseUrl.find("://") + 3);
  // The colon in both prefixes makes the whole host match; only a service bound to a loopback
  // address gets the extra localhost line.
  if (host.compare(0, 10, "127.0.0.1:") == 0 || host.compare(0, 6, "[::1]:") == 0)
    text += _scheme + "://localhost:" + _port + " " + _key + "\n";
  if (allowedHosts)
    for (const std::string& name : _allowHosts)
      text += _scheme + "://" + name + (HasPort(name) ? "" : ":" + _port) + " " + _key + "\n";
  return text;
}

// The whole value is looked up first, then the name without its port. With "plm" allowed,
// "PLM:9000" passes through the second list; with "plm:8443" allowed, it fails both.
bool QORStorageAccess::HostAllowed(const std::string& host) const {
  std::string lower = QORAsciiLower(host);
  std::string name = HasPort(lower) ? lower.substr(0, lower.rfind(':')) : lower;
  return std::find(_hosts.begin(), _hosts.end(), lower) != _hosts.end() ||
         std::find(_anyPort.begin(), _anyPort.end(), name) != _anyPort.end();
}

bool QORStorageAccess::OriginAllowed(const std::string& origin) const {
  std::string lower = QORAsciiLower(origin);
  std::string prefix = _scheme + "://";
  // An Origin is a scheme and a host with an optional port, so what follows the prefix can be
  // checked like a Host value. The opaque origin "null" lacks the prefix and is refused.
  return lower.compare(0, prefix.size(), prefix) == 0 && HostAllowed(lower.substr(prefix.size()));
}

bool QORStorageAccess::HasCredential(const QORHttpRequest& req, std::string& why) const {
  std::string authorization = req.Header("Authorization");
  // An Authorization header decides alone: when it is wrong, the request is refused even if it
  // also carries a valid cookie.
  if (!authorization.empty()) {
    if (QORHttpStartsWithNoCase(authorization, "Bearer ") &&
        SameSecret(Trimmed(authorization.substr(7)), _key))
      return true;
    why = "the request's credential is not this run's (the service makes a new key at each start)";
    return false;
  }
  auto cookies = req.headers.equal_range("Cookie");
  for (auto it = cookies.first; it != cookies.second; ++it) {
    const std::string& line = it->second;
    for (size_t at = 0; at < line.size();) {
      size_t end = std::min(line.find(';', at), line.size());
      std::string pair = line.substr(at, end - at);
      // After the last pair this steps past the end of the line, which ends the loop.
      at = end + 1;
      size_t equals = pair.find('=');
      // Cookies of other names are passed over, since a browser sends all it holds for the host.
      // The first one with this service's name settles the matter, even if a later one would
      // match.
      if (equals == std::string::npos || Trimmed(pair.substr(0, equals)) != _cookieName) continue;
      if (SameSecret(Trimmed(pair.substr(equals + 1)), _cookieValue)) return true;
      why =
          "the browser's login is from an earlier run of the service: open the login URL that "
          "the service printed at this start";
      return false;
    }
  }
  why =
      "the request carries no credential of this service: a client that shares its store sends "
      "one itself, another names a credentials file with QOR_HTTP_CREDENTIALS, and a browser "
      "logs in once through the login URL that the service printed at start";
  return false;
}

bool QORStorageAccess::Admit(const QORHttpRequest& req, QORHttpResponse& res) const {
  // Exactly one Host is required, so that the value checked is the only one the request holds.
  size_t hosts = req.headers.count("Host");
  if (hosts != 1)
    return Refuse(req, res, 400, "bad_host", "Bad request",
                  hosts == 0 ? "the request has no Host header"
                             : "the request has more than one Host header");
  std::string host = req.Header("Host");
  if (!HostAllowed(host))
    return Refuse(req, res, 403, "host_not_allowed", "Not this service",
                  "the Host header names " + QORLoggable(host) +
                      ", which is not a name of this service (127.0.0.1:" + _port + ", [::1]:" +
                      _port + ", localhost:" + _port + " or a name given with --allow-host)");
  // A request without an Origin passes this step, as programs other than browsers usually send
  // none; it still needs the credential below.
  if (req.method != "GET" && req.method != "HEAD") {
    auto origins = req.headers.equal_range("Origin");
    for (auto it = origins.first; it != origins.second; ++it)
      if (!OriginAllowed(it->second))
        return Refuse(req, res, 403, "origin_not_allowed", "Not from this service",
                      "the request comes from a page of " + QORLoggable(it->second) +
                          ", not of this service: only the service's own pages may send it");
  }
  // Only the credential is waived here, after the Host check; ServeLogin tests the token itself. A
  // POST to this path needs a credential like any other request.
  if (req.path == kLoginPath && (req.method == "GET" || req.method == "HEAD")) return true;
  std::string why;
  if (HasCredential(req, why)) return true;
  return Refuse(req, res, 401, "unauthorized", "Log in first", why);
}

void QORStorageAccess::ServeLogin(const QORHttpRequest& req, QORHttpResponse& res) const {
  if (!SameSecret(QORQueryValue(req.target, "token"), _loginToken)) {
    Refuse(req, res, 401, "unauthorized", "Log in first",
           "this login link is not this run's: open the login URL that the service printed at "
           "this start (it makes a new one at each start)");
    return;
  }
  // Status 303 makes the browser fetch "/" with GET, which also takes the token out of the address
  // it shows.
  QORAnswerPage(res, 303, "Logged in",
                "<h1>Logged in</h1>\n<p><a href=\"/\">All objects</a></p>\n");
  res.SetHeader("Location", "/");
  // The answer carries the cookie and its URL the token: the first header keeps the answer out of
  // caches, the second keeps the URL out of Referer.
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Referrer-Policy", "no-referrer");
  // Scripts cannot read the cookie, and requests started by other sites do not carry it. Secure is
  // set only for https, since browsers generally withhold such cookies from plain http.
  res.SetHeader("Set-Cookie", _cookieName + "=" + _cookieValue +
                                  "; Path=/; HttpOnly; SameSite=Strict" +
                                  (_scheme == "https" ? "; Secure" : ""));
}
