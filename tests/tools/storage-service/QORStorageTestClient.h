// Talks to a running qor-storage-service the way the library does: the same
// header lines, the fixed ticket request, multipart bodies laid out byte for
// byte as the library builds them, and the import request's JSON.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"
#include "http/QORServiceCredentials.h"

namespace storage_test {

using json = nlohmann::ordered_json;

inline const char* kContext = "PartCurator.Kestrel Works.Common Space";
inline const char* kBoundary = "QORTyxWebServicesHelper_FormBoundary";
inline const char* kTicketRequest =
    "[{\"type\": \"Component\",\"filenumber\" : \"2\"},{\"type\": \"DerivedOutput\",\"filenumber\" "
    ": \"2\"}]";

// A file of a check-in: its field, its name and its bytes.
struct Part {
  std::string field, filename, bytes, md5;
};

// The four files of a part, with their MD5 digests. The part file holds a
// NUL, CR LF and most of a delimiter line, so the parser must find the real
// delimiter only.
inline Part PartFile() {
  return {"file_0", "bolt.q8part",
          std::string("QOR8PART\0\r\n--QORTyxWebServicesHelper_FormBoundar\r\nbinary\xff", 57),
          "fceb9eda20fd28843dc7bab6e4bc4c2a"};
}
inline Part HvlFile() {
  return {"file_1", "bolt.hvl", std::string("glTF\x02\0\0\0 hvl mesh", 17),
          "ca0ece4d8fb4ba6a2b60d8f9794c524f"};
}
inline Part StepFile() {
  return {"file_1", "bolt.stp", "ISO-10303-21;\nHEADER;\nENDSEC;\n",
          "7003aab561388748b33e90a10c22ba0d"};
}
inline Part VkzFile() {
  return {"file_2", "bolt.vkz", "VKZ part\n", "956d9818b3fb82f2d1ac2263b182f44b"};
}

// A multipart body as the library lays it out.
inline std::string Multipart(const std::string& ticket, const std::vector<Part>& parts) {
  std::string b = kBoundary;
  std::string body = "--" + b + "\r\n" +
                     "Content-Disposition: form-data; name=\"__fcs__jobTicket\"\r\n"
                     "Content-Type: text/plain; charset=US-ASCII\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                     ticket + "\r\n--" + b + "\r\n";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) body += "\r\n--" + b + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + parts[i].field + "\"; filename=\"" +
            parts[i].filename +
            "\"\r\nContent-Type: image/jpeg\r\n"
            "Content-Transfer-Encoding: binary\r\n\r\n" +
            parts[i].bytes;
  }
  return body + "\r\n--" + b + "--\r\n";
}

inline json FileEntry(const Part& part, const char* format = nullptr) {
  json entry;
  entry["filename"] = part.filename;
  entry["streamCorelationId"] = "";
  entry["MD5"] = part.md5;
  if (format) entry["format"] = format;
  return entry;
}

// The import request as the library builds it.
inline json ImportRequest(const std::string& receiptAuth, const std::string& receiptDO,
                          const std::string& importId, bool withVkz) {
  json outputs = json::array({FileEntry(StepFile(), "STEP")});
  if (withVkz) outputs.push_back(FileEntry(VkzFile(), "vkzprt"));
  json attributes;
  attributes["type"] = "Component";
  attributes["title"] = "Hex bolt M8";
  attributes["description"] = "ISO 4017 hexagon head bolt";
  attributes["importid"] = importId;
  attributes["importstamp"] = "2026-12-01T10:00:00Z";
  attributes["AuthoringFile"] = FileEntry(PartFile());
  attributes["VisualizationFile"] = FileEntry(HvlFile());
  attributes["DerivedOutput"] = outputs;
  json item;
  item["attributes"] = attributes;
  json request;
  request["importsource"] = "Orvane";
  request["receiptAuth"] = receiptAuth;
  request["receiptDO"] = receiptDO;
  request["items"] = json::array({item});
  return request;
}

inline json Parse(const std::string& text) { return json::parse(text, nullptr, false); }

// The bytes of a gzip stream; "" when it is not one.
inline std::string Gunzip(const std::string& gzipped) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "";
  std::string out;
  char piece[4096];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipped.data()));
  stream.avail_in = static_cast<uInt>(gzipped.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(piece, sizeof piece - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "";
}

class Client {
 public:
  // "service" is anything with Url(path) that outlives the client: the
  // service's process (QORStorageServiceFixture) or one in this process.
  template <class Service>
  explicit Client(const Service& service, std::string context = kContext)
      : _url([&service](const std::string& path) { return service.Url(path); }),
        _context(std::move(context)) {}

  QORTestHttpAnswer GetToken() {
    return QORTestHttp({"GET",
                        _url("/resources/v1/application/CSRF/"),
                        {"Accept: application/json", "Content-Type: application/json",
                         "SecurityContext: ctx::" + _context}});
  }
  // A fresh token, or "" when refused.
  std::string Token() {
    json answer = Parse(GetToken().body);
    return answer.is_object() ? answer["csrf"].value("value", "") : "";
  }
  // A JSON request with the four header lines of the library.
  QORTestHttpAnswer Json(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body) {
    return QORTestHttp({method,
                        _url(path),
                        {"Accept: application/json", "Content-Type: application/json",
                         "SecurityContext: ctx::" + _context, "TLM_CSRF_TOKEN: " + token},
                        body});
  }
  QORTestHttpAnswer Tickets(const std::string& token) {
    return Json("POST", "/resources/xcadwq/checkinticket/v1", token, kTicketRequest);
  }
  // The check-in carries only these two header lines.
  static QORTestHttpAnswer CheckIn(const std::string& url, const std::string& token,
                                   const std::string& body) {
    return QORTestHttp({"POST",
                        url,
                        {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary,
                         "TLM_CSRF_TOKEN: " + token},
                        body});
  }
  QORTestHttpAnswer Import(const std::string& token, const json& request) {
    return Json("POST", "/resources/xcadwq/import/v1", token, request.dump());
  }
  QORTestHttpAnswer Find(const std::string& token, const std::string& importId) {
    return Json("GET",
                "/resources/xcadwq/findobject/v1?importid=" + importId + "&importsource=Orvane",
                token, "");
  }

 private:
  std::function<std::string(const std::string&)> _url;
  std::string _context;
};

// Token and tickets of one import.
struct Tickets {
  std::string token, component, derived, url;
};

inline Tickets GetTickets(Client& client) {
  Tickets t;
  t.token = client.Token();
  json answer = Parse(client.Tickets(t.token).body);
  if (!answer.is_object() || !answer["results"].is_array()) return t;
  for (const json& r : answer["results"]) {
    std::string kind = r["types"].dump();
    if (kind == "[\"Component\"]") {
      t.component = r.value("ticket", "");
      t.url = r.value("ticketurl", "");
    } else if (kind == "[\"DerivedOutput\"]") {
      t.derived = r.value("ticket", "");
    }
  }
  return t;
}

// The receipt of a check-in answer: its body without the final CR LF.
inline std::string Receipt(const QORTestHttpAnswer& answer) {
  if (answer.status != 200 || answer.body.size() < 2) return "";
  return answer.body.substr(0, answer.body.size() - 2);
}

// Both uploads of a part, as the library makes them.
struct Uploads {
  Tickets tickets;
  std::string receiptAuth, receiptDO;
};

inline Uploads Upload(Client& client, bool withVkz = true) {
  Uploads u;
  u.tickets = GetTickets(client);
  u.receiptAuth = Receipt(Client::CheckIn(u.tickets.url, u.tickets.token,
                                          Multipart(u.tickets.component, {PartFile(), HvlFile()})));
  std::vector<Part> outputs = {StepFile()};
  if (withVkz) outputs.push_back(VkzFile());
  u.receiptDO = Receipt(
      Client::CheckIn(u.tickets.url, u.tickets.token, Multipart(u.tickets.derived, outputs)));
  return u;
}

// A whole web import of the part as the library makes it, under "context";
// the import's status.
inline long ImportPart(const QORStorageServiceFixture& service, const std::string& importId,
                       const std::string& context = kContext) {
  Client client(service, context);
  Uploads u = Upload(client);
  return client.Import(u.tickets.token, ImportRequest(u.receiptAuth, u.receiptDO, importId, true))
      .status;
}

// An answer read off a connection of our own.
struct RawAnswer {
  int status = 0;
  std::string head, body;
};

// A connection of our own to the service, for what a client library does not
// send: heads that never end, floods, pipelined requests, cut bodies.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(_fd);
      _fd = -1;
    }
  }
  ~RawConnection() {
    if (_fd >= 0) close(_fd);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return _fd >= 0; }
  // Sends all of "bytes"; false once the service has closed the connection.
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (_fd >= 0 && sent < bytes.size()) {
      ssize_t n = send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return _fd >= 0;
  }
  void ShutdownSending() { shutdown(_fd, SHUT_WR); }
  // Whether something (bytes or the end) waits to be read.
  bool Readable(int timeoutMs = 0) {
    pollfd p{_fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
  }
  // Reads until "count" whole answers have come, the connection ends or
  // nothing comes for "timeoutMs".
  std::vector<RawAnswer> ReadAnswers(size_t count, int timeoutMs = 10000) {
    std::vector<RawAnswer> answers;
    for (;;) {
      RawAnswer answer;
      while (answers.size() < count && TakeAnswer(answer)) answers.push_back(answer);
      if (answers.size() >= count || !Receive(timeoutMs)) return answers;
    }
  }
  // Reads and drops what comes until the service closes the connection;
  // true when it did within "timeoutMs". The close is what the callers
  // test, and the bound the longest wait for it that they accept.
  bool WaitForClose(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      _received.append(buffer, static_cast<size_t>(n));
    }
    return false;
  }
  // Everything received so far and not yet taken as an answer.
  const std::string& Received() const { return _received; }

 private:
  bool Receive(int timeoutMs) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    _received.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // Takes one whole answer (with a Content-Length) off what was received.
  bool TakeAnswer(RawAnswer& answer) {
    size_t end = _received.find("\r\n\r\n");
    if (end == std::string::npos || _received.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    QORTestHttpAnswer parsed;
    parsed.head = _received.substr(0, end + 2);
    std::string length = parsed.Header("Content-Length");
    size_t size = length.empty() ? 0 : std::stoul(length);
    if (_received.size() < end + 4 + size) return false;
    answer.status = std::stoi(_received.substr(9, 3));
    answer.head = parsed.head;
    answer.body = _received.substr(end + 4, size);
    _received.erase(0, end + 4 + size);
    return true;
  }

  int _fd = -1;
  std::string _received;
};

// The Host line of a request to "service" and the line of its credential,
// as its clients send them.
inline std::string ServiceLines(const QORStorageServiceFixture& service) {
  return "Host: 127.0.0.1:" + std::to_string(service.Port()) + "\r\nAuthorization: Bearer " +
         QORFindServiceKey(service.Url()) + "\r\n";
}

// A request head to "service" as a client writes it; "length" adds a
// Content-Length.
inline std::string RequestHead(const QORStorageServiceFixture& service, const std::string& method,
                               const std::string& target, const std::vector<std::string>& headers,
                               long long length = -1) {
  std::string head = method + " " + target + " HTTP/1.1\r\n" + ServiceLines(service);
  for (const std::string& h : headers) head += h + "\r\n";
  if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  return head + "\r\n";
}

// The resident memory of a process and its peak, in KiB, from /proc.
struct Memory {
  long rss = -1, peak = -1;
};
inline Memory MemoryOf(pid_t pid) {
  Memory memory;
  std::string status = QORReadFile("/proc/" + std::to_string(pid) + "/status");
  auto read = [&status](const char* key) {
    size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + strlen(key)));
  };
  memory.rss = read("VmRSS:");
  memory.peak = read("VmHWM:");
  return memory;
}

}  // namespace storage_test
