// A running qor-storage-service for tests, and a small HTTP helper to talk
// to it directly (libcurl, one request per call).
//
//   QORStorageServiceFixture service;                 // fresh store and files folder
//   ASSERT_TRUE(service.Started()) << service.Error();
//   QORScopedEnv url("WendraUrl", service.Url().c_str());
//   ...
//   ASSERT_TRUE(service.Restart()) << service.Error();  // same store, new port
//
// The service runs as a child process with its store (plm.db) and files
// folder in a temporary folder of the fixture. Its first line of standard
// output gives the URL; its log lines (standard error) go to a file, read with
// Log(). The destructor stops the service (SIGTERM, then SIGKILL when it does
// not end within a few seconds), reaps it and removes the folder. The service
// is killed with the thread that started it, so that a test that dies
// leaves none running.
//
// The service's clients in the tests' process and in the processes it starts
// find their credential as a client on another machine would: from the first
// start until the fixture goes, QOR_HTTP_CREDENTIALS names the folder of the
// service's runs (QORServiceCredentials.h).
//
// Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QORTestSupport.h"

class QORStorageServiceFixture {
 public:
  // Starts bin/qor-storage-service --port 0 --store ... --files ... plus
  // "options" (for example {"--deny-common-space"} or {"--hang", "*"}).
  explicit QORStorageServiceFixture(std::vector<std::string> options = {});
  ~QORStorageServiceFixture();
  QORStorageServiceFixture(const QORStorageServiceFixture&) = delete;
  QORStorageServiceFixture& operator=(const QORStorageServiceFixture&) = delete;

  // Whether the service is running and gave its URL.
  bool Started() const { return _pid > 0 && !_url.empty(); }
  // Why the last start failed.
  const std::string& Error() const { return _error; }
  // The base URL, "http://127.0.0.1:PORT" ("https://" when started with
  // --tls-cert), no final "/".
  const std::string& Url() const { return _url; }
  // _url + path
  std::string Url(const std::string& path) const { return _url + path; }

  // The URL through which a browser logs in ("login: " of its output).
  const std::string& LoginUrl() const { return _loginUrl; }
  // Over a store on a database server, the file in which the service keeps
  // its key ("credentials: " of its output); removed with the fixture.
  const std::string& KeyFile() const { return _keyFile; }

  // The port of the URL.
  int Port() const;
  // The service's process, -1 when it is not running.
  pid_t Pid() const { return _pid; }
  const std::string& StorePath() const { return _store; }
  const std::string& FilesDir() const { return _files; }
  const std::string& Folder() const { return _dir.path(); }
  // Everything the service wrote to standard error so far (all runs).
  std::string Log() const;

  // Stops the service with SIGTERM and reaps it. Returns its exit status, or
  // -1 when it had to be killed or was not running.
  int Stop();
  // Kills the service with SIGKILL (a crash) and reaps it.
  void Kill();
  // Starts the service again on the same store and files folder, with the
  // given options (the first start's options when none are given). Stops a
  // running service first.
  bool Restart();
  bool Restart(std::vector<std::string> options);

 private:
  bool Start();
  int Reap(bool kill);

  QORTempDir _dir;
  std::string _store;
  std::string _files;
  std::string _log;
  std::vector<std::string> _options;
  std::string _url;
  std::string _loginUrl;
  std::string _keyFile;
  std::set<std::string> _keyFiles;  // of every start
  std::string _credentials;  // the entry this fixture added to QOR_HTTP_CREDENTIALS
  bool _credentialsChecked = false;
  std::string _error;
  pid_t _pid = -1;
  int _stdout = -1;
};

// Hands the clients of this process (and those it starts) "key" for the
// service at "url" too, in a credentials file named first in
// QOR_HTTP_CREDENTIALS: the setting by which a client on another machine
// (or behind a relay) is given a service's key. Restores the setting at
// destruction.
class QORScopedCredentials {
 public:
  QORScopedCredentials(const std::string& url, const std::string& key);

 private:
  QORTempDir _dir;
  std::unique_ptr<QORScopedEnv> _env;
};

// One HTTP exchange, made with libcurl directly.
struct QORTestHttpAnswer {
  bool ok = false;    // an answer came (of any status)
  std::string error;  // curl's message when not
  long status = 0;
  std::string head;  // the status line and header lines, as received
  std::string body;
  // The value of the header "name" (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
};

struct QORTestHttpRequest {
  QORTestHttpRequest() = default;
  QORTestHttpRequest(std::string method_, std::string url_, std::vector<std::string> headers_ = {},
                     std::string body_ = {}, long timeoutMs_ = 10000)
      : method(std::move(method_)),
        url(std::move(url_)),
        headers(std::move(headers_)),
        body(std::move(body_)),
        timeoutMs(timeoutMs_) {}

  std::string method = "GET";
  std::string url;
  // "Name: value", without CR LF. Unless one is an Authorization line
  // ("Authorization:" alone sends none), "Authorization: Bearer KEY" goes
  // too when the platform holds a key for the URL (QORFindServiceKey).
  std::vector<std::string> headers;
  std::string body;                  // sent with any method when not empty
  long timeoutMs = 10000;
  std::string caFile;  // PEM authorities for https, in place of the system's
};

QORTestHttpAnswer QORTestHttp(const QORTestHttpRequest& request);
