// Who may use the local web services. Each request is checked as its head
// arrives, before its handler runs and before its body is read:
//
//   1. its Host names the service: 127.0.0.1:PORT, [::1]:PORT,
//      localhost:PORT, the host of its URL with PORT, or a name given with
//      --allow-host (with any port or none; only that port when the name
//      carries one, "plm.example.test:8443");
//      else 400 "bad_host" (no Host, or more than one) or 403
//      "host_not_allowed" (a page whose name was rebound to this address);
//   2. a request other than GET and HEAD that carries an Origin carries the
//      service's own (its scheme with one of the names above), else 403
//      "origin_not_allowed";
//   3. it carries this run's credential: "Authorization: Bearer KEY", or the
//      cookie that a browser got from the login URL; else 401 "unauthorized"
//      (and nothing else: not even whether the resource exists). Only
//      GET /login goes without, and hands out the cookie for this run's
//      login token.
//
// The login token and the cookie are new at each start, and so is the key
// over a store file: what a run handed out, or left behind when it was
// killed, is worth nothing to the next one. Over a store on a database
// server the key is kept from one run to the next (QORStorageRuns.h), for
// the clients on other machines that were handed it. Each refusal says why,
// in its answer and in a line of the log; neither ever shows the key, the
// login token or the cookie. Secrets are compared in constant time.
//
// Thread safety: once made, an object is only read, from any thread.
#pragma once

#include <string>
#include <vector>

#include "QORHttpServer.h"

class QORStorageAccess {
 public:
  // For the service at "baseUrl" ("http://HOST:PORT" or "https://..."),
  // which also lets in the names "allowHosts". Makes the run's secrets; the
  // key is "key" when one is given.
  QORStorageAccess(const std::string& baseUrl, const std::vector<std::string>& allowHosts,
                   const std::string& key = std::string());

  // The run's key, which clients send as "Authorization: Bearer KEY".
  const std::string& Key() const { return _key; }
  // The URL through which a browser logs in: BASEURL/login?token=TOKEN.
  std::string LoginUrl() const;
  // The lines of the run's credentials file: each URL of the service on
  // loopback with the key, and with "allowedHosts" the URL of each name
  // given with --allow-host too (for the clients on other machines).
  std::string CredentialsText(bool allowedHosts = false) const;

  // Whether the request may be served; when not, "res" gets the refusal
  // and the log a line that says why.
  bool Admit(const QORHttpRequest& req, QORHttpResponse& res) const;
  // GET /login?token=TOKEN: a redirect to "/" that sets the cookie, or 401
  // for another token.
  void ServeLogin(const QORHttpRequest& req, QORHttpResponse& res) const;

 private:
  bool HostAllowed(const std::string& host) const;
  bool OriginAllowed(const std::string& origin) const;
  bool HasCredential(const QORHttpRequest& req, std::string& why) const;

  std::string _scheme;  // "http" or "https"
  std::string _port;
  std::string _baseUrl;
  std::vector<std::string> _hosts;       // Host values let in as they are, lower case
  std::vector<std::string> _anyPort;     // names let in with any port or none
  std::vector<std::string> _allowHosts;  // as given
  std::string _key;
  std::string _loginToken;
  std::string _cookieName;
  std::string _cookieValue;
};
