// Check-in tickets and the multipart check-in.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "QORHttpMultipart.h"
#include "QORStorageFiles.h"
#include "QORStorageService.h"
#include "QORStorageSupport.h"
#include "store/QORPLMCheckIns.h"

namespace {

using json = nlohmann::ordered_json;

const char kTicketField[] = "__fcs__jobTicket";
const size_t kMaxTicketField = 1024;
const size_t kMaxTicketsPerRequest = 16;

struct Refusal {
  int status = 0;
  std::string code;
  std::string description;
  bool Set(int s, const std::string& c, const std::string& d) {
    if (status == 0) {
      status = s;
      code = c;
      description = d;
    }
    return false;
  }
};

bool IsKind(const std::string& kind) { return kind == "Component" || kind == "DerivedOutput"; }

// The file fields of a check-in of "kind", and whether each is required.
const std::map<std::string, bool>& FieldsOf(const std::string& kind) {
  static const std::map<std::string, bool> kComponent = {{"file_0", true}, {"file_1", true}};
  static const std::map<std::string, bool> kDerived = {{"file_1", true}, {"file_2", false}};
  return kind == "Component" ? kComponent : kDerived;
}

bool ValidFileNumber(const json& entry) {
  if (!entry.contains("filenumber")) return true;
  const json& n = entry["filenumber"];
  if (n.is_number_unsigned()) return n.get<uint64_t>() >= 1;
  if (!n.is_string()) return false;
  std::string text = n.get<std::string>();
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stoi(text) >= 1;
}

// Refuses a ticket that cannot serve a check-in by a caller of "context".
bool CheckTicket(bool found, const QORPLMTicket& row, const std::string& context, int64_t now,
                 Refusal& refusal) {
  if (!found) return refusal.Set(403, "unknown_ticket", "the job ticket is unknown");
  if (row.used) return refusal.Set(409, "ticket_used", "the job ticket has already been used");
  if (row.expiresAt <= now) return refusal.Set(403, "ticket_expired", "the job ticket has expired");
  if (row.context != context)
    return refusal.Set(403, "wrong_security_context",
                       "the job ticket was issued for another security context");
  return true;
}

void AnswerStoreFailure(QORHttpResponse& res, const std::string& detail) {
  fprintf(stderr, "qor-storage-service: store failure: %s\n", detail.c_str());
  QORAnswerError(res, 503, "store_unavailable", "the store could not complete the request");
}

// The state of one multipart check-in being read. Its pieces are handled on
// whichever worker is free, so the store is the connection of the thread at
// hand each time.
struct CheckIn {
  CheckIn(QORStorageService& s, const std::string& c, int64_t t)
      : service(s), context(c), tokenExpires(t) {}

  QORStorageService& service;
  std::string context;   // the token's
  int64_t tokenExpires;  // when the token ends
  Refusal refusal;

  std::string ticket;
  bool ticketSeen = false;
  bool ticketChecked = false;
  QORPLMTicket row;

  std::string current;    // the field being read
  uint64_t received = 0;  // bytes of all fields so far
  struct Received {
    std::string filename;
    std::unique_ptr<QORIncomingFile> file;
  };
  std::map<std::string, Received> files;

  // Looks the ticket up once it has been read whole, so that a bad ticket
  // stops the upload before the files are stored.
  bool CheckTicketOnce() {
    if (ticketChecked) return true;
    ticketChecked = true;
    std::string error;
    QORPLMStore* store = service.Store(error);
    if (!store) return StoreRefusal(error);
    HRESULT hr = QORPLMLoadTicket(*store, QORSha256Hex(ticket), row);
    if (FAILED(hr)) return refusal.Set(503, "store_unavailable", "the store could not be read");
    return CheckTicket(hr == S_OK, row, context, service.Clock().Now(), refusal);
  }

  bool OnPart(const QORMultipartPart& part) {
    // The ticket comes first, and is checked before anything is stored.
    if (!ticketSeen && part.name != kTicketField)
      return refusal.Set(400, "missing_ticket",
                         std::string("the check-in must begin with the field ") + kTicketField);
    if (current == kTicketField && !CheckTicketOnce()) return false;
    current = part.name;
    if (part.name == kTicketField) {
      if (ticketSeen) return refusal.Set(400, "bad_field", "the job ticket field appears twice");
      ticketSeen = true;
      return true;
    }
    if (!FieldsOf(row.kind).count(part.name))
      return refusal.Set(400, "bad_field",
                         "the field '" + part.name + "' does not belong to this check-in");
    if (files.count(part.name))
      return refusal.Set(400, "bad_field", "the field '" + part.name + "' appears twice");
    if (part.filename.empty())
      return refusal.Set(400, "bad_field", "the field '" + part.name + "' has no file name");
    Received& received = files[part.name];
    received.filename = part.filename;
    received.file.reset(new QORIncomingFile(service.FilesDir()));
    if (!received.file->IsOpen())
      return refusal.Set(503, "storage_unavailable", "the received file could not be stored");
    return true;
  }

  bool OnData(const char* data, size_t size) {
    // A chunked or compressed body has no length to check beforehand.
    received += size;
    if (received > service.Options().maxBody)
      return refusal.Set(413, "too_large", "the check-in is larger than the service accepts");
    if (current == kTicketField) {
      if (ticket.size() + size > kMaxTicketField)
        return refusal.Set(400, "bad_ticket", "the job ticket field is too long");
      ticket.append(data, size);
      return true;
    }
    auto it = files.find(current);
    if (it == files.end() || !it->second.file->Write(data, size))
      return refusal.Set(503, "storage_unavailable", "the received file could not be stored");
    return true;
  }

  // Checks what arrived once the body is read whole.
  bool CheckComplete() {
    if (!ticketSeen)
      return refusal.Set(400, "missing_ticket", "the check-in has no job ticket field");
    if (!CheckTicketOnce()) return false;
    for (const auto& field : FieldsOf(row.kind)) {
      if (field.second && !files.count(field.first))
        return refusal.Set(400, "missing_field",
                           "a " + row.kind + " check-in needs the field '" + field.first + "'");
    }
    // Each field was checked against the ticket's kind as its head arrived.
    for (const auto& file : files) {
      if (!file.second.file->Finish())
        return refusal.Set(503, "storage_unavailable", "the received file could not be stored");
    }
    return true;
  }

  bool StoreRefusal(const std::string& error) {
    fprintf(stderr, "qor-storage-service: store failure: %s\n", error.c_str());
    return refusal.Set(503, "store_unavailable", "the store could not record the check-in");
  }

  // Uses the ticket and records the receipt with its files, in one
  // transaction. Gives the receipt.
  bool Commit(std::string& receipt) {
    std::string error;
    QORPLMStore* opened = service.Store(error);
    if (!opened) return StoreRefusal(error);
    QORPLMStore& store = *opened;
    receipt = QORRandomHex(24);
    QORPLMStore::Transaction tx(store);
    if (FAILED(tx.Status())) return refusal.Set(503, "store_unavailable", "the store is busy");
    HRESULT hr = QORPLMUseTicket(store, QORSha256Hex(ticket));
    if (FAILED(hr)) return StoreRefusal(store.LastError());
    if (hr != S_OK) return refusal.Set(409, "ticket_used", "the job ticket has already been used");
    QORPLMReceipt added;
    added.key = QORSha256Hex(receipt);
    added.kind = row.kind;
    added.ticketKey = QORSha256Hex(ticket);
    added.context = context;
    added.createdAt = service.Clock().Now();
    // The receipt lives no longer than its ticket and the token.
    added.expiresAt = std::min(row.expiresAt, tokenExpires);
    added.serviceRun = service.RunId();
    for (const auto& file : files)
      added.files[file.first] = {file.first, file.second.filename, file.second.file->Md5(),
                                 static_cast<int64_t>(file.second.file->Size()),
                                 file.second.file->StoredName()};
    if (FAILED(QORPLMAddReceipt(store, added))) return StoreRefusal(store.LastError());
    if (FAILED(tx.Commit())) return StoreRefusal(store.LastError());
    return true;
  }
};

// Issues to "context" the tickets that the JSON array "body" asks for.
void IssueTickets(QORStorageService& service, const std::string& context, const std::string& body,
                  QORHttpResponse& res) {
  std::string error;
  json request = json::parse(body, nullptr, false);
  if (!request.is_array() || request.empty() || request.size() > kMaxTicketsPerRequest) {
    QORAnswerError(res, 400, "bad_request",
                   "the request must be a JSON array of 1 to 16 check-ins");
    return;
  }
  for (const json& entry : request) {
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string() ||
        !IsKind(entry["type"].get<std::string>()) || !ValidFileNumber(entry)) {
      QORAnswerError(res, 400, "bad_request",
                     "each check-in needs a \"type\" of \"Component\" or \"DerivedOutput\" and "
                     "an optional positive \"filenumber\"");
      return;
    }
  }
  QORPLMStore* store = service.Store(error);
  if (!store) return AnswerStoreFailure(res, error);

  json results = json::array();
  QORPLMStore::Transaction tx(*store);
  int64_t now = service.Clock().Now();
  for (const json& entry : request) {
    std::string kind = entry["type"].get<std::string>();
    std::string ticket = QORRandomHex(32);
    QORPLMTicket added;
    added.key = QORSha256Hex(ticket);
    added.kind = kind;
    added.context = context;
    added.createdAt = now;
    added.expiresAt = now + service.Options().ticketLife;
    if (FAILED(tx.Status()) || FAILED(QORPLMAddTicket(*store, added)))
      return AnswerStoreFailure(res, store->LastError());
    json result;
    result["types"] = json::array({kind});
    result["ticket"] = ticket;
    result["ticketurl"] = service.BaseUrl() + kQORCheckInPath;
    results.push_back(result);
  }
  if (FAILED(tx.Commit())) return AnswerStoreFailure(res, store->LastError());
  json answer;
  answer["results"] = results;
  QORAnswerJson(res, 200, answer.dump());
}

// Answers a check-in once its body has been read ("read": whole and
// well-formed) or has stopped.
void FinishCheckIn(CheckIn& checkIn, bool read, QORHttpResponse& res) {
  if (!read && checkIn.refusal.status == 0)
    checkIn.refusal.Set(400, "bad_multipart", "the multipart body is malformed or incomplete");
  std::string receipt;
  if (read && checkIn.CheckComplete() && checkIn.Commit(receipt)) {
    std::vector<QORIncomingFile*> files;
    for (auto& file : checkIn.files) files.push_back(file.second.file.get());
    if (QORPlaceReceivedFiles(files) > 0)
      fprintf(stderr, "qor-storage-service: a received file stays to be placed at restart\n");
    res.status = 200;
    res.SetContent(receipt + "\r\n", "text/plain");
    return;
  }
  QORAnswerError(res, checkIn.refusal.status, checkIn.refusal.code, checkIn.refusal.description);
}

}  // namespace

void QORServeCheckInTicket(QORStorageService& service, const QORHttpRequest& req,
                           QORHttpResponse& res, QORRequestBody& body) {
  QORServeContextJson(service, req, res, body, IssueTickets);
}

void QORServeCheckIn(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                     QORRequestBody& body) {
  std::string tokenContext;
  int64_t tokenExpires = 0;
  if (!QORRequireToken(service, req, res, nullptr, tokenContext, &tokenExpires)) return;
  // The library sends no security context with a check-in; one that is sent
  // must be the token's.
  if (req.HasHeader("SecurityContext")) {
    std::string context;
    if (!QORRequireContext(req, res, context) ||
        !QORRequireToken(service, req, res, &context, tokenContext))
      return;
  }
  if (!req.IsMultipart()) {
    QORAnswerError(res, 400, "not_multipart", "the check-in must be a multipart/form-data body");
    return;
  }
  if (req.ContentLength() > service.Options().maxBody) {
    QORAnswerError(res, 413, "too_large", "the check-in is larger than the service accepts");
    return;
  }
  std::string boundary = QORMultipartBoundary(req.Header("Content-Type"));
  if (boundary.empty()) {
    QORAnswerError(res, 400, "bad_multipart", "the multipart body is malformed or incomplete");
    return;
  }
  auto checkIn = std::make_shared<CheckIn>(service, tokenContext, tokenExpires);
  CheckIn* state = checkIn.get();
  auto parser = std::make_shared<QORMultipartParser>(
      boundary, [state](const QORMultipartPart& part) { return state->OnPart(part); },
      [state](const char* data, size_t size) { return state->OnData(data, size); });
  body.Receive([parser](const char* data, size_t size) { return parser->Feed(data, size); },
               [checkIn, parser](bool complete, QORHttpResponse& answer) {
                 FinishCheckIn(*checkIn, complete && parser->Done(), answer);
               });
}
