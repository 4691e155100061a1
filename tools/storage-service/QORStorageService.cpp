#include "QORStorageService.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "QORStoragePages.h"
#include "QORStorageSupport.h"
#include "http/QORServiceCredentials.h"
#include "store/QORPLMCheckIns.h"
#include "system/QORSystem.h"

const char kQORCheckInPath[] = "/fcs/checkin";

namespace {

const char kSecurityContextPrefix[] = "ctx::";
// A longer context is refused, so that the tokens held stay small.
const size_t kMaxSecurityContext = 1024;

bool MakeFolder(const std::string& dir, std::string& error) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  error = "cannot create the files folder " + dir + ": " + strerror(errno);
  return false;
}

// Creates "dir" with its missing parents, owner-only, as opening a SQLite
// store creates its folder.
bool MakeFolders(const std::string& dir, std::string& error) {
  size_t sep = dir.rfind('/');
  struct stat st;
  if (sep != std::string::npos && sep > 0 && stat(dir.substr(0, sep).c_str(), &st) != 0 &&
      !MakeFolders(dir.substr(0, sep), error))
    return false;
  return MakeFolder(dir, error);
}

std::string UrlHost(const std::string& bind) {
  if (bind == "0.0.0.0") return "127.0.0.1";
  if (bind == "::" || bind == "[::]") return "[::1]";
  if (bind.find(':') != std::string::npos && bind[0] != '[') return "[" + bind + "]";
  return bind;
}

bool PathMatches(const std::set<std::string>& paths, const std::string& path) {
  return paths.count(path) || paths.count("*");
}

// The server's own refusals, in the service's error form.
void AnswerRefusal(int status, QORHttpResponse& res) {
  if (status == 431) {
    QORAnswerError(res, 431, "header_too_large",
                   "the request has too many header lines or they are too long");
  } else if (status == 400) {
    QORAnswerError(res, 400, "bad_request", "the request is not well-formed HTTP/1.1");
  } else {
    QORAnswerError(res, 500, "internal", "the service failed to serve the request");
  }
}

void ServeLogin(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res) {
  service.Access().ServeLogin(req, res);
}

// A handler that failed unexpectedly.
void AnswerInternalFailure(QORHttpResponse& res) {
  res = QORHttpResponse();
  QORAnswerError(res, 500, "internal", "the service failed to serve the request");
}

// The receivers of a body that a handler asked for, held until the handler
// has returned, so that one that fails after asking takes no body.
struct HeldBody : QORRequestBody {
  void Receive(Piece p, End e) override {
    piece = std::move(p);
    end = std::move(e);
  }
  Piece piece;
  End end;
};

void LogAnswer(const QORHttpRequest& req, const QORHttpResponse& res, uint64_t bytes,
               long long ms) {
  fprintf(stderr, "%s %s %d %llu %lldms\n", QORLoggable(req.method).c_str(),
          QORLoggable(req.path).c_str(), res.status, static_cast<unsigned long long>(bytes), ms);
  fflush(stderr);
}

}  // namespace

// ---- tokens ----------------------------------------------------------------

bool QORRequireContext(const QORHttpRequest& req, QORHttpResponse& res, std::string& context) {
  std::string value = req.Header("SecurityContext");
  size_t prefix = sizeof kSecurityContextPrefix - 1;
  if (value.compare(0, prefix, kSecurityContextPrefix) != 0 || value.size() == prefix) {
    QORAnswerError(res, 400, "bad_security_context",
                   "the request needs a header SecurityContext: ctx::<security context>");
    return false;
  }
  if (value.size() - prefix > kMaxSecurityContext) {
    QORAnswerError(res, 400, "bad_security_context",
                   "the security context is longer than 1024 bytes");
    return false;
  }
  context = value.substr(prefix);
  return true;
}

bool QORRequireToken(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                     const std::string* context, std::string& tokenContext, int64_t* tokenExpires) {
  std::string token = req.Header("TLM_CSRF_TOKEN");
  if (token.empty()) {
    QORAnswerError(res, 403, "missing_csrf_token", "the request needs a TLM_CSRF_TOKEN header");
    return false;
  }
  int64_t expires = 0;
  if (!service.Tokens().Find(token, service.Clock().Now(), tokenContext, expires)) {
    QORAnswerError(res, 403, "invalid_csrf_token", "the CSRF token is unknown or has expired");
    return false;
  }
  if (context && *context != tokenContext) {
    QORAnswerError(res, 403, "wrong_security_context",
                   "the CSRF token was issued for another security context");
    return false;
  }
  if (tokenExpires) *tokenExpires = expires;
  return true;
}

void QORReadJsonBody(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                     QORRequestBody& body, QORJsonBodyHandler then) {
  uint64_t limit = service.Options().maxJson;
  if (req.ContentLength() > limit) {
    QORAnswerError(res, 413, "too_large", "the request body is larger than the service accepts");
    return;
  }
  auto text = std::make_shared<std::string>();
  auto tooLarge = std::make_shared<bool>(false);
  body.Receive(
      [text, tooLarge, limit](const char* data, size_t size) {
        if (text->size() + size > limit) {
          *tooLarge = true;
          return false;
        }
        text->append(data, size);
        return true;
      },
      [text, tooLarge, then](bool complete, QORHttpResponse& res) {
        if (*tooLarge) {
          QORAnswerError(res, 413, "too_large",
                         "the request body is larger than the service accepts");
        } else if (!complete) {
          QORAnswerError(res, 400, "bad_body", "the request body could not be read");
        } else {
          then(*text, res);
        }
      });
}

void QORServeContextJson(QORStorageService& service, const QORHttpRequest& req,
                         QORHttpResponse& res, QORRequestBody& body, QORContextJsonHandler then) {
  std::string context, tokenContext;
  if (!QORRequireContext(req, res, context) ||
      !QORRequireToken(service, req, res, &context, tokenContext))
    return;
  QORReadJsonBody(service, req, res, body,
                  [&service, context, then](const std::string& text, QORHttpResponse& answer) {
                    then(service, context, text, answer);
                  });
}

// ---- environment list and token ------------------------------------------------

void QORServeEnvironmentList(QORStorageService& service, const QORHttpRequest&,
                             QORHttpResponse& res) {
  const std::string storage = service.BaseUrl() + "/";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> specs = service.Options().environments;
  if (specs.empty()) specs.push_back("{}");
  for (const std::string& spec : specs) {
    nlohmann::ordered_json given = nlohmann::ordered_json::parse(spec, nullptr, false);
    nlohmann::ordered_json env;
    env["id"] = given.value("id", "QORLocal");
    env["displayName"] = given.value("displayName", "Local storage service");
    env["search"] = given.value("search", service.BaseUrl() + "/search/");
    env["cstorage"] = given.value("cstorage", storage);
    list.push_back(env);
  }
  nlohmann::ordered_json answer;
  answer["environments"] = list;
  QORAnswerJson(res, 200, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void QORServeCsrf(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res) {
  std::string context;
  if (!QORRequireContext(req, res, context)) return;
  nlohmann::ordered_json answer;
  answer["csrf"]["name"] = "TLM_CSRF_TOKEN";
  answer["csrf"]["value"] = service.Tokens().Issue(context, service.Clock().Now());
  QORAnswerJson(res, 200, answer.dump());
}

// ---- the service ---------------------------------------------------------------

QORStorageService::QORStorageService(QORStorageOptions options, QORStorageClock& clock)
    : _options(std::move(options)),
      _clock(clock),
      _tokens(_options.tokenLife, _options.maxTokens, _options.maxContextTokens) {}

QORStorageService::~QORStorageService() {
  Stop();
  _server.reset();
}

bool QORStorageService::Start(std::string& error) {
  for (const std::string& spec : _options.environments) {
    nlohmann::json given = nlohmann::json::parse(spec, nullptr, false);
    bool ok = given.is_object();
    for (const char* key : {"id", "displayName", "search", "cstorage"})
      ok = ok && (!given.contains(key) || given[key].is_string());
    if (!ok) {
      error = "--environment needs a JSON object of texts: " + spec;
      return false;
    }
  }
  if (_options.store.empty()) _options.store = QORPLMStore::DefaultName();
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(_options.store, store, &error))) return false;
  _storeName = store->Name();
  _files = _options.files;
  if (_files.empty() && QORPLMStore::NamesADatabaseServer(_options.store)) {
    if (!MakeFolders(QORHomeDirectory(), error)) return false;
    _files = QORHomeDirectory() + "/storage-files";
  } else if (_files.empty()) {
    size_t sep = _options.store.rfind('/');
    _files = (sep == std::string::npos ? std::string(".") : _options.store.substr(0, sep)) +
             "/storage-files";
  }
  if (!MakeFolder(_files, error)) return false;
  if (!QORRecoverReceivedFiles(*store, _files, error)) return false;
  _nextSweep = _clock.Now() + _options.sweepInterval;
  if (!Sweep(*store, error)) return false;
  _runId = QORRandomHex(16);

  SetUpRoutes();
  QORHttpServerSettings settings;
  settings.bind = _options.bind;
  settings.port = _options.port;
  settings.tlsCert = _options.tlsCert;
  settings.tlsKey = _options.tlsKey;
  settings.tap = _tap;
  settings.threads = _options.threads;
  settings.maxConnections = _options.maxConnections;
  settings.headTimeoutMs = _options.headTimeoutMs;
  settings.bodyTimeoutMs = _options.bodyTimeoutMs;
  settings.bodyMinRate = _options.bodyMinRate;
  settings.admit = [this](const QORHttpRequest& req, QORHttpResponse& res) {
    return _access->Admit(req, res);
  };
  _server.reset(new QORHttpServer(
      settings,
      [this](const QORHttpRequest& req, QORHttpResponse& res, QORRequestBody& body) {
        Serve(req, res, body);
      },
      AnswerRefusal, LogAnswer));
  if (!_server->Listen(error)) return false;
  // Served all the same (the clients' tests need such a server), but said.
  std::string dates =
      _options.tlsCert.empty() ? "" : QORCertificateDatesProblem(_options.tlsCert, _clock.Now());
  if (!dates.empty())
    fprintf(stderr,
            "qor-storage-service: warning: the TLS certificate %s %s: clients will refuse it\n",
            _options.tlsCert.c_str(), dates.c_str());
  _baseUrl = std::string(_server->IsTls() ? "https://" : "http://") + UrlHost(_options.bind) + ":" +
             std::to_string(_server->Port());
  if (!QORPLMStore::NamesADatabaseServer(_options.store)) {
    _access.reset(new QORStorageAccess(_baseUrl, _options.allowHosts));
    return _run.Publish(_options.store, _runId, _access->CredentialsText(), error);
  }
  return StartServerRun(*store, error);
}

bool QORStorageService::StartServerRun(QORPLMStore& store, std::string& error) {
  // The run's lock, on a connection that nothing else uses: the server
  // frees it with that session only.
  if (FAILED(QORPLMStore::Open(_options.store, _runStore, &error))) return false;
  if (!MakeFolders(QORHomeDirectory(), error)) return false;
  if (FAILED(QORPLMHoldServiceRun(*_runStore, _runId))) {
    error = "cannot take the lock of the service's run: " + _runStore->LastError();
    return false;
  }
  _keyFile = QORServiceKeyFile(_options.store, _baseUrl);
  std::string key;
  bool fresh = false, replaces = false;
  if (!QORFindKeptServiceKey(store, _keyFile, _baseUrl, key, fresh, replaces, error)) return false;
  _access.reset(new QORStorageAccess(_baseUrl, _options.allowHosts, key));
  if (!fresh) return true;
  if (!QORWriteServiceKey(store, _keyFile, _baseUrl, key, _access->CredentialsText(true), error))
    return false;
  // A first start at this URL goes without a word; a key replaced is one
  // that the clients handed the earlier file lose.
  if (!replaces) return true;
  fprintf(stderr,
          "qor-storage-service: a new key for %s in %s: the clients on other machines need "
          "this file again (QOR_HTTP_CREDENTIALS)\n",
          _baseUrl.c_str(), _keyFile.c_str());
  fflush(stderr);
  return true;
}

void QORStorageService::HoldServerRun() {
  while (WaitFor(kQORServiceRunRenewSeconds * 1000)) {
    // A server that restarted freed the lock: the first try after it fails
    // on the lost connection, and the second connects again.
    if (SUCCEEDED(QORPLMHoldServiceRun(*_runStore, _runId)) ||
        SUCCEEDED(QORPLMHoldServiceRun(*_runStore, _runId)))
      continue;
    fprintf(stderr, "qor-storage-service: cannot take the lock of the service's run again: %s\n",
            _runStore->LastError().c_str());
    fflush(stderr);
  }
}

bool QORStorageService::Run() {
  if (!_server || _baseUrl.empty()) return false;
  std::thread sweeper([this] {
    while (!_clock.SleepUntil(_nextSweep, [this] { return _stopping.load(); })) {
      // Counted from the sweep's start: a clock moved during the sweep makes
      // the next one due at once.
      _nextSweep = _clock.Now() + _options.sweepInterval;
      std::string error;
      QORPLMStore* store = Store(error);
      if (!store || !Sweep(*store, error))
        fprintf(stderr, "qor-storage-service: the sweep failed: %s\n", error.c_str());
    }
  });
  std::thread holder;
  if (_runStore) holder = std::thread([this] { HoldServerRun(); });
  _server->Run();
  Stop();  // ends the sweeper also when the server ended on its own
  sweeper.join();
  if (holder.joinable()) holder.join();
  _runStore.reset();  // lets go of the run's lock
  _run.Withdraw();
  return true;
}

bool QORStorageService::Sweep(QORPLMStore& store, std::string& error) {
  int64_t now = _clock.Now();
  std::set<std::string> live;
  // On a store on a server, the store itself tells the runs that hold their
  // lock.
  if (!QORPLMStore::NamesADatabaseServer(_options.store) &&
      !QORLiveServiceRuns(_options.store, live, error))
    return false;
  if (!_runId.empty()) live.insert(_runId);
  if (FAILED(QORPLMEndReceiptsOfEndedRuns(store, live, now))) {
    error = store.LastError();
    return false;
  }
  QORSweepCounts counts;
  if (!QORSweepExpired(store, _files, now, counts, error)) return false;
  if (counts.tickets + counts.receipts > 0) {
    fprintf(stderr,
            "qor-storage-service: swept %lld expired tickets and %lld receipts with %lld files\n",
            static_cast<long long>(counts.tickets), static_cast<long long>(counts.receipts),
            static_cast<long long>(counts.files));
    fflush(stderr);
  }
  {
    std::lock_guard<std::mutex> lock(_stopMutex);
    _sweptAt = now;
  }
  _stopped.notify_all();
  return true;
}

bool QORStorageService::WaitForSweep(int64_t second) {
  std::unique_lock<std::mutex> lock(_stopMutex);
  _stopped.wait(lock, [&] { return _stopping || _sweptAt >= second; });
  return _sweptAt >= second;
}

void QORStorageService::Stop() {
  {
    std::lock_guard<std::mutex> lock(_stopMutex);
    _stopping = true;
  }
  _stopped.notify_all();
  _clock.Wake();
  if (_server) _server->Stop();
}

bool QORStorageService::WaitFor(int ms) {
  std::unique_lock<std::mutex> lock(_stopMutex);
  return !_stopped.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return _stopping.load(); });
}

bool QORStorageService::Stopping() const { return _stopping; }

QORPLMStore* QORStorageService::Store(std::string& error) {
  thread_local std::unique_ptr<QORPLMStore> store;
  thread_local std::string name;  // as the options give it
  if (store && name != _options.store) store.reset();
  if (!store && FAILED(QORPLMStore::Open(_options.store, store, &error))) return nullptr;
  name = _options.store;
  return store.get();
}

void QORStorageService::Get(const std::string& path, GetHandler serve) {
  _routes.push_back(Route{"GET", path,
                          [this, serve](const QORHttpRequest& req, QORHttpResponse& res,
                                        QORRequestBody&) { serve(*this, req, res); },
                          false});
}

void QORStorageService::Post(const std::string& path, PostHandler serve) {
  _routes.push_back(Route{"POST", path,
                          [this, serve](const QORHttpRequest& req, QORHttpResponse& res,
                                        QORRequestBody& body) { serve(*this, req, res, body); },
                          true});
}

void QORStorageService::SetUpRoutes() {
  _routes.clear();
  Get("/environment/list", QORServeEnvironmentList);
  Get("/resources/AppsMngt/environment/list", QORServeEnvironmentList);
  Get("/resources/v1/application/CSRF/", QORServeCsrf);
  Get("/login", ServeLogin);
  Post("/resources/xcadwq/checkinticket/v1", QORServeCheckInTicket);
  Post(kQORCheckInPath, QORServeCheckIn);
  Post("/resources/xcadwq/import/v1", QORServeImport);
  Get("/resources/xcadwq/findobject/v1", QORServeFindObject);
  // The store pages (QORStoragePages.h).
  Get("/", QORServeObjectList);
  Get("/objects.json", QORServeObjectList);
  Get("/objects.csv", QORServeObjectList);
  Get("/objects/*", QORServeObjects);
  Get("/assets/*", QORServeAsset);
}

const QORStorageService::Route* QORStorageService::FindRoute(const std::string& path,
                                                             const std::string& method,
                                                             bool& pathKnown) const {
  pathKnown = false;
  for (const Route& route : _routes) {
    bool prefix = !route.path.empty() && route.path.back() == '*';
    bool matches =
        prefix ? path.compare(0, route.path.size() - 1, route.path, 0, route.path.size() - 1) == 0
               : path == route.path;
    if (!matches) continue;
    pathKnown = true;
    if (route.method == method || (method == "HEAD" && route.method == "GET")) return &route;
  }
  return nullptr;
}

void QORStorageService::Serve(const QORHttpRequest& req, QORHttpResponse& res,
                              QORRequestBody& body) {
  bool pathKnown = false;
  const Route* route = FindRoute(req.path, req.method, pathKnown);
  HeldBody held;
  if (!HandleFixedFault(req, res) && !RefuseUnexpectedBody(route, req, res)) {
    try {
      Dispatch(route, pathKnown, req, res, held);
    } catch (...) {
      held = HeldBody();
      AnswerInternalFailure(res);
    }
  }
  if (!held.end) return ApplyAnswerFaults(req, res);
  // The answer is made once the body has arrived, and the faults act on it.
  body.Receive(std::move(held.piece),
               [this, &req, end = std::move(held.end)](bool complete, QORHttpResponse& answer) {
                 try {
                   end(complete, answer);
                 } catch (...) {
                   AnswerInternalFailure(answer);
                 }
                 ApplyAnswerFaults(req, answer);
               });
}

void QORStorageService::Dispatch(const Route* route, bool pathKnown, const QORHttpRequest& req,
                                 QORHttpResponse& res, QORRequestBody& body) {
  if (route) {
    route->serve(req, res, body);
  } else if (pathKnown) {
    QORAnswerError(res, 405, "refused", "method not allowed");
  } else {
    QORAnswerError(res, 404, "not_found", "no such resource");
  }
}

// Only the POST resources read their bodies; any other request's body is
// left unread (its connection is then closed), and a large one is refused.
bool QORStorageService::RefuseUnexpectedBody(const Route* route, const QORHttpRequest& req,
                                             QORHttpResponse& res) {
  if (route && route->readsBody) return false;
  if (!req.HasHeader("Transfer-Encoding") && req.ContentLength() <= _options.maxJson) return false;
  QORAnswerError(res, 413, "too_large", "the request body is larger than the service accepts");
  return true;
}

// The fault options that replace the answer: they act before the body is
// read, so the connection is closed after them.
bool QORStorageService::HandleFixedFault(const QORHttpRequest& req, QORHttpResponse& res) {
  if (PathMatches(_options.hang, req.path)) {
    std::unique_lock<std::mutex> lock(_stopMutex);
    _stopped.wait(lock, [this] { return _stopping.load(); });
    QORAnswerError(res, 503, "stopping", "the service is stopping");
    return true;
  }
  auto answer = _options.answers.find(req.path);
  if (answer == _options.answers.end()) answer = _options.answers.find("*");
  if (answer == _options.answers.end()) return false;
  res.status = answer->second.status;
  res.SetContent(answer->second.body, "application/json");
  return true;
}

// The fault options that change how an answer is sent.
void QORStorageService::ApplyAnswerFaults(const QORHttpRequest& req, QORHttpResponse& res) {
  if (_options.delayMs > 0) WaitFor(_options.delayMs);
  if (PathMatches(_options.cut, req.path)) {
    res.cutAfter = static_cast<size_t>(res.BodySize() / 2);
  } else if (_options.chunked) {
    res.chunkSize = 64;  // small, so that most answers take several chunks
  }
}
