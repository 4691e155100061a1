// The local web services: one HTTP server (cpp-httplib) over the PLM store
// and a folder of received files.
//
//   GET  /environment/list, /resources/AppsMngt/environment/list
//   GET  /resources/v1/application/CSRF/
//   POST /resources/xcadwq/checkinticket/v1
//   POST /fcs/checkin                        (multipart check-in, the ticket URL)
//   POST /resources/xcadwq/import/v1
//   GET  /resources/xcadwq/findobject/v1?importid=...&importsource=...
//   GET  /, /objects/..., /assets/...        the store pages (QORStoragePages.h)
//
// Thread safety: handlers run on the server's worker threads; each worker
// has its own store connection. Stop() may be called from any thread.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QORPLMStore.h"
#include "QORStorageOptions.h"

// Path of the multipart check-in (the "ticketurl" of every ticket).
extern const char kQORCheckInPath[];

// CSRF tokens, kept in memory: each is bound to one security context and
// lives for a limited time.
class QORCsrfTokens {
 public:
  explicit QORCsrfTokens(int lifeSeconds) : _life(lifeSeconds) {}
  // A fresh random token for "context".
  std::string Issue(const std::string& context);
  // True with the token's context when "token" is known and alive.
  bool Find(const std::string& token, std::string& context);

 private:
  struct Entry {
    std::string context;
    int64_t expires;
  };
  int _life;
  std::mutex _mutex;
  std::map<std::string, Entry> _tokens;
};

class QORStorageService {
 public:
  explicit QORStorageService(QORStorageOptions options);
  ~QORStorageService();

  // Opens the store, prepares the files folder (finishing or discarding
  // check-ins that a previous run left half done) and binds the port.
  // Returns false with a message in "error".
  bool Start(std::string& error);
  // "http://HOST:PORT", valid after Start.
  const std::string& BaseUrl() const { return _baseUrl; }
  // Serves until Stop.
  bool Run();
  // Whether Run is accepting connections.
  bool IsRunning() const { return _server.is_running(); }
  // Stops serving and releases requests held by the fault options.
  void Stop();

  const QORStorageOptions& Options() const { return _options; }
  const std::string& FilesDir() const { return _files; }
  // The store's path (the platform's default when none was given), once started.
  const std::string& StorePath() const { return _options.store; }
  QORCsrfTokens& Tokens() { return _tokens; }
  // The calling thread's store connection, opened on first use; null with a
  // message in "error" when the store cannot be opened.
  QORPLMStore* Store(std::string& error);
  // Waits "ms" milliseconds, or less when the service stops. Returns false
  // when it is stopping.
  bool WaitFor(int ms);

 private:
  void SetUpRoutes();
  void SetUpFaultsAndLog();
  bool HandleFixedFault(const httplib::Request& req, httplib::Response& res);
  bool RefuseUnexpectedBody(const httplib::Request& req, httplib::Response& res);
  void ApplyAnswerFaults(const httplib::Request& req, httplib::Response& res);

  QORStorageOptions _options;
  std::string _files;
  std::string _baseUrl;
  QORCsrfTokens _tokens;
  httplib::Server _server;
  std::mutex _stopMutex;
  std::condition_variable _stopped;
  bool _stopping = false;
};

// Makes the server close the connection after the answer being built on
// this thread (for a request whose body was not read whole).
void QORCloseAfterAnswer(httplib::Response& res);

// Answers a request with the body read through "reader" as JSON; on refusal
// (too large, not JSON) sets the error answer and returns false.
bool QORReadJsonBody(QORStorageService& service, const httplib::Request& req,
                     httplib::Response& res, const httplib::ContentReader& reader,
                     std::string& body);

// Checks the "SecurityContext: ctx::CONTEXT" header. Returns false with the
// error answer set when it is missing or malformed.
bool QORRequireContext(const httplib::Request& req, httplib::Response& res, std::string& context);
// Checks the "TLM_CSRF_TOKEN" header: a live token, bound to "context" when
// that is given. Returns false with the error answer set on refusal; gives the
// token's context.
bool QORRequireToken(QORStorageService& service, const httplib::Request& req,
                     httplib::Response& res, const std::string* context, std::string& tokenContext);

// The endpoints.
void QORServeEnvironmentList(QORStorageService& service, const httplib::Request& req,
                             httplib::Response& res);
void QORServeCsrf(QORStorageService& service, const httplib::Request& req, httplib::Response& res);
void QORServeCheckInTicket(QORStorageService& service, const httplib::Request& req,
                           httplib::Response& res, const httplib::ContentReader& reader);
void QORServeCheckIn(QORStorageService& service, const httplib::Request& req,
                     httplib::Response& res, const httplib::ContentReader& reader);
void QORServeImport(QORStorageService& service, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
void QORServeFindObject(QORStorageService& service, const httplib::Request& req,
                        httplib::Response& res);

// Finishes check-ins whose receipt was committed but whose files were not yet
// renamed into place, and removes the files of cut-off uploads.
bool QORRecoverReceivedFiles(QORPLMStore& store, const std::string& files, std::string& error);
