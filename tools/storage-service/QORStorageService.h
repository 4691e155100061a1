// The local web services: one HTTP server (QORHttpServer) over the PLM store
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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QORHttpServer.h"
#include "QORStorageAccess.h"
#include "QORStorageClock.h"
#include "QORStorageFiles.h"
#include "QORStorageOptions.h"
#include "QORStorageRuns.h"
#include "QORStorageTokens.h"
#include "store/QORPLMStore.h"

// Path of the multipart check-in (the "ticketurl" of every ticket).
extern const char kQORCheckInPath[];

class QORStorageService {
 public:
  // The lifetimes of tokens, tickets and receipts and the sweeps read
  // "clock", which must outlive the service.
  explicit QORStorageService(QORStorageOptions options,
                             QORStorageClock& clock = QORStorageClock::Real());
  ~QORStorageService();

  // Opens the store, prepares the files folder (finishing or discarding
  // check-ins that a previous run left half done), sweeps what has expired
  // (the receipts of runs that ended included), binds the port and publishes
  // this run's URL and key beside the store, or on a store on a server takes
  // its lock and its kept key (QORStorageRuns.h). Returns false
  // with a message in "error".
  bool Start(std::string& error);
  // "http://HOST:PORT" ("https://" with --tls-cert), valid after Start.
  const std::string& BaseUrl() const { return _baseUrl; }
  // Serves until Stop, and sweeps what expires every --sweep-interval of
  // the clock after the start's sweep; then withdraws the run's URL and
  // key. False when it could not serve (Start failed).
  bool Run();
  // Whether Run is accepting connections.
  bool IsRunning() const { return _server && _server->IsRunning(); }
  // Stops serving and releases requests held by the fault options.
  void Stop();

  const QORStorageOptions& Options() const { return _options; }
  const std::string& FilesDir() const { return _files; }
  // The store's path, URL or connection string (the platform's default when
  // none was given), once started.
  const std::string& StorePath() const { return _options.store; }
  // The store's name for people and logs (no secret), once started.
  const std::string& StoreName() const { return _storeName; }
  QORCsrfTokens& Tokens() { return _tokens; }
  // Over a store on a database server, the file in which the service keeps
  // its key (QORStorageRuns.h), valid after Start; "" over a store file.
  const std::string& KeyFile() const { return _keyFile; }
  // Who may use the service (QORStorageAccess.h), valid after Start.
  const QORStorageAccess& Access() const { return *_access; }
  QORStorageClock& Clock() { return _clock; }
  // Waits until a sweep has gone through with the clock at "second" or
  // later (a failed sweep does not count), or the service stops; gives
  // whether such a sweep went through. A test moves the clock, then waits
  // here for the sweep that this makes due.
  bool WaitForSweep(int64_t second);
  // This run's identity (random, new at each start): the receipts it issues
  // carry it, since they rest on tokens that end with the run.
  const std::string& RunId() const { return _runId; }
  // The calling thread's store connection, opened on first use; null with a
  // message in "error" when the store cannot be opened.
  QORPLMStore* Store(std::string& error);
  // Waits "ms" milliseconds, or less when the service stops. Returns false
  // when it is stopping.
  bool WaitFor(int ms);
  // Whether Stop has been called.
  bool Stopping() const;

  // For tests, before Start: sees what each connection receives and sends
  // (QORHttpServerSettings::tap).
  void SetTapForTests(decltype(QORHttpServerSettings::tap) tap) { _tap = std::move(tap); }

  using GetHandler = void (*)(QORStorageService&, const QORHttpRequest&, QORHttpResponse&);
  using PostHandler = void (*)(QORStorageService&, const QORHttpRequest&, QORHttpResponse&,
                               QORRequestBody&);
  // Routes a path to a handler. A path ending in "*" stands for every path
  // that begins with what comes before it. A GET route also serves HEAD.
  void Get(const std::string& path, GetHandler serve);
  void Post(const std::string& path, PostHandler serve);

 private:
  struct Route {
    std::string method;
    std::string path;
    std::function<void(const QORHttpRequest&, QORHttpResponse&, QORRequestBody&)> serve;
    bool readsBody;
  };

  void SetUpRoutes();
  // Over a store on a database server: takes the run's lock and the key.
  bool StartServerRun(QORPLMStore& store, std::string& error);
  // Takes the run's lock again every little while, until the service stops.
  void HoldServerRun();
  // Removes expired tickets and receipts with their files; logs what went.
  bool Sweep(QORPLMStore& store, std::string& error);
  void Serve(const QORHttpRequest& req, QORHttpResponse& res, QORRequestBody& body);
  // Serves with "route", or answers 405 (a path of another method) or 404.
  void Dispatch(const Route* route, bool pathKnown, const QORHttpRequest& req, QORHttpResponse& res,
                QORRequestBody& body);
  const Route* FindRoute(const std::string& path, const std::string& method, bool& pathKnown) const;
  bool HandleFixedFault(const QORHttpRequest& req, QORHttpResponse& res);
  bool RefuseUnexpectedBody(const Route* route, const QORHttpRequest& req, QORHttpResponse& res);
  void ApplyAnswerFaults(const QORHttpRequest& req, QORHttpResponse& res);

  QORStorageOptions _options;
  QORStorageClock& _clock;
  std::string _files;
  std::string _storeName;
  std::string _baseUrl;
  std::string _runId;
  QORCsrfTokens _tokens;
  std::vector<Route> _routes;
  std::unique_ptr<QORHttpServer> _server;
  std::unique_ptr<QORStorageAccess> _access;
  QORServiceRun _run;
  std::unique_ptr<QORPLMStore> _runStore;  // holds the run's lock on a store on a server
  std::string _keyFile;
  decltype(QORHttpServerSettings::tap) _tap;
  std::mutex _stopMutex;             // guards the changes of _stopping and _sweptAt
  std::condition_variable _stopped;  // notified as either changes
  std::atomic<bool> _stopping{false};
  int64_t _sweptAt = -1;   // the clock's second at the last sweep
  int64_t _nextSweep = 0;  // the clock's second when the next sweep is due
};

// Takes the request's body, of at most --max-json bytes, and once it has
// arrived whole hands it to "then" (on a worker), which makes the answer. A
// body that is too large or cannot be read is refused with the error answer
// instead.
using QORJsonBodyHandler = std::function<void(const std::string& text, QORHttpResponse& res)>;
void QORReadJsonBody(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                     QORRequestBody& body, QORJsonBodyHandler then);
// Serves a JSON request made under a security context: checks the context
// and the token bound to it, then hands the body and the context to "then"
// once the body has arrived (QORReadJsonBody).
using QORContextJsonHandler = void (*)(QORStorageService& service, const std::string& context,
                                       const std::string& body, QORHttpResponse& res);
void QORServeContextJson(QORStorageService& service, const QORHttpRequest& req,
                         QORHttpResponse& res, QORRequestBody& body, QORContextJsonHandler then);

// Checks the "SecurityContext: ctx::CONTEXT" header. Returns false with the
// error answer set when it is missing or malformed.
bool QORRequireContext(const QORHttpRequest& req, QORHttpResponse& res, std::string& context);
// Checks the "TLM_CSRF_TOKEN" header: a live token, bound to "context" when
// that is given. Returns false with the error answer set on refusal; gives the
// token's context and, when asked, the second at which it expires.
bool QORRequireToken(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                     const std::string* context, std::string& tokenContext,
                     int64_t* tokenExpires = nullptr);

// The endpoints.
void QORServeEnvironmentList(QORStorageService& service, const QORHttpRequest& req,
                             QORHttpResponse& res);
void QORServeCsrf(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res);
void QORServeCheckInTicket(QORStorageService& service, const QORHttpRequest& req,
                           QORHttpResponse& res, QORRequestBody& body);
void QORServeCheckIn(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                     QORRequestBody& body);
void QORServeImport(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                    QORRequestBody& body);
void QORServeFindObject(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res);

// Finishes check-ins whose receipt was committed but whose files were not yet
// renamed into place, and removes the files of cut-off uploads.
bool QORRecoverReceivedFiles(QORPLMStore& store, const std::string& files, std::string& error);
