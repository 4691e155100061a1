#include "QORStorageService.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "QORStoragePages.h"
#include "QORStorageSupport.h"

const char kQORCheckInPath[] = "/fcs/checkin";

namespace {

using Clock = std::chrono::steady_clock;

// What the log line of the request being served on this thread needs.
thread_local Clock::time_point t_requestStart;
thread_local bool t_requestStarted = false;
thread_local long long t_answerBytes = -1;
thread_local bool t_closeAfterAnswer = false;

const char kSecurityContextPrefix[] = "ctx::";

// The path as it may appear in the log: bytes outside printable ASCII are
// written as %XX, so a request cannot forge log lines.
std::string LoggablePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool MakeFolder(const std::string& dir, std::string& error) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  error = "cannot create the files folder " + dir + ": " + strerror(errno);
  return false;
}

std::string UrlHost(const std::string& bind) {
  if (bind == "0.0.0.0") return "127.0.0.1";
  if (bind == "::" || bind == "[::]") return "[::1]";
  if (bind.find(':') != std::string::npos && bind[0] != '[') return "[" + bind + "]";
  return bind;
}

// An answer that ends the connection: the body goes out whole with its
// length, and the provider then reports a failure, which makes the server
// close the connection instead of reading another request from it.
void SendAndClose(httplib::Response& res, std::shared_ptr<std::string> body,
                  const std::string& type) {
  res.set_header("Connection", "close");
  if (body->empty()) body->assign("\n");
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(body->size()));
  res.set_content_provider(body->size(), type,
                           [body](size_t offset, size_t, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, body->size() - offset);
                             return false;
                           });
}

bool PathMatches(const std::set<std::string>& paths, const std::string& path) {
  return paths.count(path) || paths.count("*");
}

}  // namespace

void QORCloseAfterAnswer(httplib::Response&) { t_closeAfterAnswer = true; }

// ---- tokens ----------------------------------------------------------------

std::string QORCsrfTokens::Issue(const std::string& context) {
  std::string token = QORRandomHex(32);
  int64_t now = QORNow();
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto it = _tokens.begin(); it != _tokens.end();) {
    it = it->second.expires <= now ? _tokens.erase(it) : std::next(it);
  }
  _tokens[token] = Entry{context, now + _life};
  return token;
}

bool QORCsrfTokens::Find(const std::string& token, std::string& context) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _tokens.find(token);
  if (it == _tokens.end() || it->second.expires <= QORNow()) return false;
  context = it->second.context;
  return true;
}

bool QORRequireContext(const httplib::Request& req, httplib::Response& res, std::string& context) {
  std::string value = req.get_header_value("SecurityContext");
  size_t prefix = sizeof kSecurityContextPrefix - 1;
  if (value.compare(0, prefix, kSecurityContextPrefix) != 0 || value.size() == prefix) {
    QORAnswerError(res, 400, "bad_security_context",
                   "the request needs a header SecurityContext: ctx::<security context>");
    return false;
  }
  context = value.substr(prefix);
  return true;
}

bool QORRequireToken(QORStorageService& service, const httplib::Request& req,
                     httplib::Response& res, const std::string* context,
                     std::string& tokenContext) {
  std::string token = req.get_header_value("TLM_CSRF_TOKEN");
  if (token.empty()) {
    QORAnswerError(res, 403, "missing_csrf_token", "the request needs a TLM_CSRF_TOKEN header");
    return false;
  }
  if (!service.Tokens().Find(token, tokenContext)) {
    QORAnswerError(res, 403, "invalid_csrf_token", "the CSRF token is unknown or has expired");
    return false;
  }
  if (context && *context != tokenContext) {
    QORAnswerError(res, 403, "wrong_security_context",
                   "the CSRF token was issued for another security context");
    return false;
  }
  return true;
}

bool QORReadJsonBody(QORStorageService& service, const httplib::Request& req,
                     httplib::Response& res, const httplib::ContentReader& reader,
                     std::string& body) {
  uint64_t limit = service.Options().maxJson;
  if (req.get_header_value<uint64_t>("Content-Length") > limit) {
    QORAnswerError(res, 413, "too_large", "the request body is larger than the service accepts");
    QORCloseAfterAnswer(res);
    return false;
  }
  bool tooLarge = false;
  bool read = reader([&](const char* data, size_t size) {
    if (body.size() + size > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (tooLarge || !read) {
    if (tooLarge) {
      QORAnswerError(res, 413, "too_large", "the request body is larger than the service accepts");
    } else {
      QORAnswerError(res, 400, "bad_body", "the request body could not be read");
    }
    QORCloseAfterAnswer(res);
    return false;
  }
  return true;
}

// ---- environment list and token ------------------------------------------------

void QORServeEnvironmentList(QORStorageService& service, const httplib::Request&,
                             httplib::Response& res) {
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

void QORServeCsrf(QORStorageService& service, const httplib::Request& req, httplib::Response& res) {
  std::string context;
  if (!QORRequireContext(req, res, context)) return;
  nlohmann::ordered_json answer;
  answer["csrf"]["name"] = "TLM_CSRF_TOKEN";
  answer["csrf"]["value"] = service.Tokens().Issue(context);
  QORAnswerJson(res, 200, answer.dump());
}

// ---- the service ---------------------------------------------------------------

QORStorageService::QORStorageService(QORStorageOptions options)
    : _options(std::move(options)), _tokens(_options.tokenLife) {}

QORStorageService::~QORStorageService() { Stop(); }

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
  if (_options.store.empty()) _options.store = QORPLMStore::DefaultPath();
  std::unique_ptr<QORPLMStore> store;
  if (FAILED(QORPLMStore::Open(_options.store, store, &error))) return false;
  _files = _options.files;
  if (_files.empty()) {
    size_t sep = _options.store.rfind('/');
    _files = (sep == std::string::npos ? std::string(".") : _options.store.substr(0, sep)) +
             "/storage-files";
  }
  if (!MakeFolder(_files, error)) return false;
  if (!QORRecoverReceivedFiles(*store, _files, error)) return false;

  SetUpRoutes();
  SetUpFaultsAndLog();
  int threads = _options.threads;
  _server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  _server.set_payload_max_length(_options.maxBody);
  _server.set_keep_alive_max_count(1000);
  // An idle kept-alive connection is only given up once this has passed,
  // and a stop waits for that: keep it short so that a stop is prompt. A
  // client simply opens a new connection for its next request.
  _server.set_keep_alive_timeout(1);
  // An answer goes out as its header lines and then its body: without this
  // the body waits for the client's delayed acknowledgement (40 ms a page).
  _server.set_tcp_nodelay(true);
  _server.set_read_timeout(30);
  _server.set_write_timeout(30);
  // An answer goes out as its header, then its body: with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement of the header,
  // about 40 ms on every request.
  _server.set_tcp_nodelay(true);
  int port = _options.port;
  if (port == 0) {
    port = _server.bind_to_any_port(_options.bind);
    if (port < 0) port = 0;
  } else if (!_server.bind_to_port(_options.bind, port)) {
    port = 0;
  }
  if (port == 0) {
    error = "cannot listen on " + _options.bind + ":" + std::to_string(_options.port);
    return false;
  }
  _baseUrl = "http://" + UrlHost(_options.bind) + ":" + std::to_string(port);
  return true;
}

bool QORStorageService::Run() { return _server.listen_after_bind(); }

void QORStorageService::Stop() {
  {
    std::lock_guard<std::mutex> lock(_stopMutex);
    _stopping = true;
  }
  _stopped.notify_all();
  _server.stop();
}

bool QORStorageService::WaitFor(int ms) {
  std::unique_lock<std::mutex> lock(_stopMutex);
  return !_stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _stopping; });
}

QORPLMStore* QORStorageService::Store(std::string& error) {
  thread_local std::unique_ptr<QORPLMStore> store;
  if (store && store->Path() != _options.store) store.reset();
  if (!store && FAILED(QORPLMStore::Open(_options.store, store, &error))) return nullptr;
  return store.get();
}

void QORStorageService::SetUpRoutes() {
  auto get =
      [this](void (*serve)(QORStorageService&, const httplib::Request&, httplib::Response&)) {
        return [this, serve](const httplib::Request& req, httplib::Response& res) {
          serve(*this, req, res);
        };
      };
  auto post = [this](void (*serve)(QORStorageService&, const httplib::Request&, httplib::Response&,
                                   const httplib::ContentReader&)) {
    return [this, serve](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
      // A body that the handler left unread, or read only in part, would be
      // taken for the next request on the connection: close it instead.
      bool called = false, complete = false;
      httplib::ContentReader tracked(
          [&](httplib::ContentReceiver receiver) {
            called = true;
            return complete = reader(std::move(receiver));
          },
          [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
            called = true;
            return complete = reader(std::move(header), std::move(receiver));
          });
      serve(*this, req, res, tracked);
      bool hasBody = req.get_header_value<uint64_t>("Content-Length") > 0 ||
                     req.has_header("Transfer-Encoding");
      if (called ? !complete : hasBody) QORCloseAfterAnswer(res);
    };
  };
  _server.Get("/environment/list", get(QORServeEnvironmentList));
  _server.Get("/resources/AppsMngt/environment/list", get(QORServeEnvironmentList));
  _server.Get("/resources/v1/application/CSRF/", get(QORServeCsrf));
  _server.Post("/resources/xcadwq/checkinticket/v1", post(QORServeCheckInTicket));
  _server.Post(kQORCheckInPath, post(QORServeCheckIn));
  _server.Post("/resources/xcadwq/import/v1", post(QORServeImport));
  _server.Get("/resources/xcadwq/findobject/v1", get(QORServeFindObject));
  // The store pages (QORStoragePages.h).
  _server.Get("/", get(QORServeObjectList));
  _server.Get("/objects/.+", get(QORServeObjects));
  _server.Get("/assets/.+", get(QORServeAsset));
}

void QORStorageService::SetUpFaultsAndLog() {
  _server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    t_requestStart = Clock::now();
    t_requestStarted = true;
    t_answerBytes = -1;
    t_closeAfterAnswer = false;
    return HandleFixedFault(req, res) || RefuseUnexpectedBody(req, res)
               ? httplib::Server::HandlerResponse::Handled
               : httplib::Server::HandlerResponse::Unhandled;
  });
  _server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                    httplib::Response& res) {
    if (!res.body.empty() || res.is_chunked_content_provider_ || res.content_length_ > 0)
      return httplib::Server::HandlerResponse::Unhandled;
    const char* text = res.status == 404   ? "no such resource"
                       : res.status == 413 ? "the request body is larger than the service accepts"
                       : res.status == 405 ? "method not allowed"
                                           : "the request could not be served";
    QORAnswerError(res, res.status, res.status == 404 ? "not_found" : "refused", text);
    return httplib::Server::HandlerResponse::Handled;
  }));
  _server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        QORAnswerError(res, 500, "internal", "the service failed to serve the request");
      });
  _server.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { ApplyAnswerFaults(req, res); });
  _server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    long long ms = 0;
    if (t_requestStarted)
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_requestStart)
               .count();
    long long bytes = t_answerBytes >= 0 ? t_answerBytes : static_cast<long long>(res.body.size());
    fprintf(stderr, "%s %s %d %lld %lldms\n", LoggablePath(req.method).c_str(),
            LoggablePath(req.path).c_str(), res.status, bytes, ms);
    fflush(stderr);
    t_requestStarted = false;
  });
}

// Only the POST resources read their bodies as they arrive; the server would
// hold any other request's body in memory whole, so a large one is refused
// before it is read.
bool QORStorageService::RefuseUnexpectedBody(const httplib::Request& req, httplib::Response& res) {
  bool streamed = req.method == "POST" &&
                  (req.path == "/resources/xcadwq/checkinticket/v1" ||
                   req.path == kQORCheckInPath || req.path == "/resources/xcadwq/import/v1");
  if (streamed) return false;
  if (!req.has_header("Transfer-Encoding") &&
      req.get_header_value<uint64_t>("Content-Length") <= _options.maxJson)
    return false;
  QORAnswerError(res, 413, "too_large", "the request body is larger than the service accepts");
  QORCloseAfterAnswer(res);
  return true;
}

// The fault options that replace the answer: they act before the body is
// read, so the connection is closed after them.
bool QORStorageService::HandleFixedFault(const httplib::Request& req, httplib::Response& res) {
  if (PathMatches(_options.hang, req.path)) {
    std::unique_lock<std::mutex> lock(_stopMutex);
    _stopped.wait(lock, [this] { return _stopping; });
    QORAnswerError(res, 503, "stopping", "the service is stopping");
    QORCloseAfterAnswer(res);
    return true;
  }
  auto answer = _options.answers.find(req.path);
  if (answer == _options.answers.end()) answer = _options.answers.find("*");
  if (answer == _options.answers.end()) return false;
  res.status = answer->second.status;
  res.set_content(answer->second.body, "application/json");
  QORCloseAfterAnswer(res);
  return true;
}

// The fault options that change how an answer is sent. This runs after the
// server has prepared the answer's header lines, so the length and transfer
// encoding lines are set here by hand.
void QORStorageService::ApplyAnswerFaults(const httplib::Request& req, httplib::Response& res) {
  if (_options.delayMs > 0) WaitFor(_options.delayMs);
  t_answerBytes = static_cast<long long>(res.body.size());
  std::string type = res.get_header_value("Content-Type");
  if (PathMatches(_options.cut, req.path) || _options.chunked || t_closeAfterAnswer)
    res.headers.erase("Content-Type");
  if (PathMatches(_options.cut, req.path)) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    size_t half = body->size() / 2;
    t_answerBytes = static_cast<long long>(half);
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(body->empty() ? 1 : body->size()));
    res.set_content_provider(body->empty() ? 1 : body->size(), type,
                             [body, half](size_t, size_t, httplib::DataSink& sink) {
                               if (half > 0) sink.write(body->data(), half);
                               return false;
                             });
    return;
  }
  if (t_closeAfterAnswer && !_options.chunked) {
    t_closeAfterAnswer = false;
    SendAndClose(res, std::make_shared<std::string>(std::move(res.body)), type);
    return;
  }
  if (_options.chunked) {
    bool close = t_closeAfterAnswer;
    t_closeAfterAnswer = false;
    if (close) res.set_header("Connection", "close");
    // The server has set the length of the whole body by now.
    res.headers.erase("Content-Length");
    res.set_header("Transfer-Encoding", "chunked");
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    res.set_chunked_content_provider(type, [body, close](size_t offset, httplib::DataSink& sink) {
      const size_t kPiece = 64;  // small, so that most answers take several chunks
      if (offset < body->size()) {
        sink.write(body->data() + offset, std::min(kPiece, body->size() - offset));
        return true;
      }
      sink.done();
      return !close;
    });
  }
}
