// Talks to a running qor-storage-service the way the library does: the same
// header lines, the fixed ticket request, multipart bodies laid out byte for
// byte as the library builds them, and the import request's JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"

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

class Client {
 public:
  explicit Client(const QORStorageServiceFixture& service, std::string context = kContext)
      : _service(service), _context(std::move(context)) {}

  QORTestHttpAnswer GetToken() {
    return QORTestHttp({"GET",
                        _service.Url("/resources/v1/application/CSRF/"),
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
                        _service.Url(path),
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
  const QORStorageServiceFixture& _service;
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

}  // namespace storage_test
