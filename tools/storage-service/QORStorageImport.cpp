// The import request and the object lookup.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "QORStorageService.h"
#include "QORStorageSupport.h"
#include "store/QORPLMCheckIns.h"

namespace {

using json = nlohmann::ordered_json;

const char kNoAccess[] = "User does not have access to 'Common Space'.";

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A refusal: the status and the error answer.
struct ImportError {
  int status = 0;
  std::string code;
  std::string description;
};

bool Fail(ImportError& error, int status, const std::string& code, const std::string& text) {
  error = ImportError{status, code, text};
  return false;
}

bool ReadText(const json& object, const char* key, bool required, std::string& value,
              ImportError& error, const std::string& where) {
  if (!object.contains(key)) {
    if (!required) return true;
    return Fail(error, 400, "bad_request", where + " needs \"" + key + "\"");
  }
  if (!object[key].is_string())
    return Fail(error, 400, "bad_request", where + "\"" + key + "\" must be a string");
  value = object[key].get<std::string>();
  if (required && value.empty())
    return Fail(error, 400, "bad_request", where + "\"" + key + "\" must not be empty");
  return true;
}

// One file entry of the request and the received file it names.
struct FileEntry {
  std::string role;  // AuthoringFile, VisualizationFile, DerivedOutput
  int position = 0;
  std::string receiptKind;  // Component or DerivedOutput
  std::string field;        // file_0, file_1, file_2
  std::string filename;
  std::string md5;
  std::string format;
  int64_t size = 0;
  std::string storedName;
};

FileEntry MakeEntry(const char* role, int position, const char* receiptKind, const char* field) {
  FileEntry entry;
  entry.role = role;
  entry.position = position;
  entry.receiptKind = receiptKind;
  entry.field = field;
  return entry;
}

struct ImportRequest {
  std::string source, receiptAuth, receiptDO;
  std::string type, title, description, importId, importStamp;
  std::vector<FileEntry> files;
};

bool ReadFileEntry(const json& attributes, const char* key, const json* given, FileEntry entry,
                   ImportRequest& request, ImportError& error) {
  const json& object = given ? *given : attributes.contains(key) ? attributes[key] : json();
  std::string where = std::string("the file entry ") + key + " ";
  if (!object.is_object()) return Fail(error, 400, "bad_request", where + "must be an object");
  if (!ReadText(object, "filename", true, entry.filename, error, where) ||
      !ReadText(object, "MD5", false, entry.md5, error, where))
    return false;
  std::string ignored;
  if (!ReadText(object, "streamCorelationId", false, ignored, error, where)) return false;
  if (given && !ReadText(object, "format", true, entry.format, error, where)) return false;
  request.files.push_back(entry);
  return true;
}

bool ReadImportRequest(const json& body, ImportRequest& request, ImportError& error) {
  if (!body.is_object()) return Fail(error, 400, "bad_json", "the request is not a JSON object");
  const std::string top = "the request ";
  if (!ReadText(body, "importsource", true, request.source, error, top) ||
      !ReadText(body, "receiptAuth", true, request.receiptAuth, error, top) ||
      !ReadText(body, "receiptDO", true, request.receiptDO, error, top))
    return false;
  if (!body.contains("items") || !body["items"].is_array() || body["items"].size() != 1 ||
      !body["items"][0].is_object() || !body["items"][0].contains("attributes") ||
      !body["items"][0]["attributes"].is_object())
    return Fail(error, 400, "bad_request", "\"items\" must hold one item with \"attributes\"");
  const json& attributes = body["items"][0]["attributes"];
  const std::string where = "the attributes ";
  if (!ReadText(attributes, "type", true, request.type, error, where) ||
      !ReadText(attributes, "title", false, request.title, error, where) ||
      !ReadText(attributes, "description", false, request.description, error, where) ||
      !ReadText(attributes, "importid", true, request.importId, error, where) ||
      !ReadText(attributes, "importstamp", false, request.importStamp, error, where))
    return false;
  if (!ReadFileEntry(attributes, "AuthoringFile", nullptr,
                     MakeEntry("AuthoringFile", 0, "Component", "file_0"), request, error) ||
      !ReadFileEntry(attributes, "VisualizationFile", nullptr,
                     MakeEntry("VisualizationFile", 0, "Component", "file_1"), request, error))
    return false;
  const json outputs = attributes.contains("DerivedOutput") ? attributes["DerivedOutput"] : json();
  if (!outputs.is_array() || outputs.empty() || outputs.size() > 2)
    return Fail(error, 400, "bad_request", "\"DerivedOutput\" must list one or two files");
  for (size_t i = 0; i < outputs.size(); ++i) {
    FileEntry entry = MakeEntry("DerivedOutput", static_cast<int>(i), "DerivedOutput",
                                i == 0 ? "file_1" : "file_2");
    if (!ReadFileEntry(attributes, "DerivedOutput", &outputs[i], entry, request, error))
      return false;
  }
  return true;
}

bool LoadReceipt(QORPLMStore& store, const std::string& receipt, const std::string& name,
                 QORPLMReceipt& row, ImportError& error) {
  HRESULT hr = QORPLMLoadReceipt(store, QORSha256Hex(receipt), row);
  if (FAILED(hr)) return Fail(error, 503, "store_unavailable", "the store could not be read");
  if (hr != S_OK) return Fail(error, 403, "unknown_receipt", "the receipt " + name + " is unknown");
  return true;
}

// Who imports, and when.
struct ImportScope {
  std::string context;
  std::string space;  // of the context
  std::string run;    // of the service
  int64_t now;
};

bool CheckReceipt(const QORPLMReceipt& row, const std::string& name, const std::string& kind,
                  const ImportScope& scope, ImportError& error) {
  if (row.kind != kind)
    return Fail(error, 400, "wrong_receipt_kind",
                "the receipt " + name + " is not the receipt of a " + kind + " check-in");
  if (row.context != scope.context)
    return Fail(error, 403, "wrong_security_context",
                "the receipt " + name + " was issued for another security context");
  if (row.used)
    return Fail(error, 409, "receipt_used", "the receipt " + name + " has already been used");
  // A receipt lives as long as its ticket and the CSRF token of its
  // check-in, and tokens end with the service's run.
  if (row.expiresAt <= scope.now || row.serviceRun != scope.run)
    return Fail(error, 403, "receipt_expired",
                "the receipt " + name +
                    " has expired: check the files in again with a fresh token and tickets");
  return true;
}

// Whether the file name received in a multipart header stands for the name
// "requested" by the import request. A header cannot hold '"', CR or LF, so
// a name that has them arrives with them written %22, %0D and %0A (RFC
// 7578); those escapes are read back, in either letter case. Every other
// byte, a '%' included, must be the same.
bool ReceivedAs(const std::string& received, const std::string& requested) {
  size_t at = 0;
  for (char c : requested) {
    const char* escape = c == '"' ? "%22" : c == '\r' ? "%0d" : c == '\n' ? "%0a" : nullptr;
    if (escape) {
      if (received.size() - at < 3 || QORAsciiLower(received.substr(at, 3)) != escape) return false;
      at += 3;
    } else {
      if (at >= received.size() || received[at] != c) return false;
      ++at;
    }
  }
  return at == received.size();
}

// Matches each file entry with the file received under its field, and makes
// sure that no received file is left out.
bool MatchFiles(ImportRequest& request, const QORPLMReceipt& auth, const QORPLMReceipt& derived,
                ImportError& error) {
  std::map<std::string, std::set<std::string>> claimed;
  for (FileEntry& entry : request.files) {
    const QORPLMReceipt& receipt = entry.receiptKind == "Component" ? auth : derived;
    auto file = receipt.files.find(entry.field);
    if (file == receipt.files.end() || !ReceivedAs(file->second.filename, entry.filename))
      return Fail(error, 400, "file_not_received",
                  "the file '" + entry.filename + "' (" + entry.role +
                      ") was not received under its receipt");
    if (QORAsciiLower(entry.md5) != QORAsciiLower(file->second.md5))
      return Fail(error, 400, "md5_mismatch",
                  "the MD5 of '" + entry.filename + "' does not match the file received");
    entry.md5 = file->second.md5;
    entry.size = file->second.size;
    entry.storedName = file->second.storedName;
    claimed[entry.receiptKind].insert(entry.field);
  }
  for (const QORPLMReceipt* receipt : {&auth, &derived}) {
    for (const auto& file : receipt->files) {
      if (!claimed[receipt->kind].count(file.first))
        return Fail(error, 400, "file_not_named",
                    "the received file '" + file.second.filename + "' is not named by the request");
    }
  }
  return true;
}

void StoreFailure(QORPLMStore& store) {
  fprintf(stderr, "qor-storage-service: store failure: %s\n", store.LastError().c_str());
}

// Checks the request against the store and creates the object, all in one
// transaction: a refused import changes nothing. Of two imports of one
// import identifier at once, the store's index lets one create the object.
bool Import(QORPLMStore& store, ImportRequest& request, const ImportScope& scope, std::string& id,
            ImportError& error) {
  QORPLMStore::Transaction tx(store);
  if (FAILED(tx.Status())) return Fail(error, 503, "store_unavailable", "the store is busy");
  QORPLMReceipt auth, derived;
  if (!LoadReceipt(store, request.receiptAuth, "receiptAuth", auth, error) ||
      !CheckReceipt(auth, "receiptAuth", "Component", scope, error) ||
      !LoadReceipt(store, request.receiptDO, "receiptDO", derived, error) ||
      !CheckReceipt(derived, "receiptDO", "DerivedOutput", scope, error) ||
      !MatchFiles(request, auth, derived, error))
    return false;
  QORPLMWebObject object;
  object.physicalId = QORPLMStore::NewPhysicalId();
  object.type = request.type;
  object.title = request.title;
  object.description = request.description;
  object.importSource = request.source;
  object.importId = request.importId;
  object.importStamp = request.importStamp;
  object.space = scope.space;
  for (const FileEntry& entry : request.files)
    object.files.push_back({entry.role, entry.position, entry.filename, entry.md5, entry.format,
                            entry.size, entry.storedName});
  QORPLMWebImport outcome;
  if (FAILED(QORPLMCreateWebObject(
          store, object, {QORSha256Hex(request.receiptAuth), QORSha256Hex(request.receiptDO)},
          outcome))) {
    StoreFailure(store);
    return Fail(error, 503, "store_unavailable", "the store could not record the import");
  }
  if (outcome == QORPLMWebImport::kAlreadyImported)
    return Fail(error, 409, "already_imported",
                "an object was already imported under importid '" + request.importId + "'");
  if (outcome == QORPLMWebImport::kReceiptUsed)
    return Fail(error, 409, "receipt_used", "a receipt of the request has already been used");
  if (FAILED(tx.Commit())) {
    StoreFailure(store);
    return Fail(error, 503, "store_unavailable", "the store could not commit");
  }
  id = object.physicalId;
  return true;
}

// Appends "text" as a JSON string, byte for byte as Dump writes it: plain
// ASCII as it is, anything else (escapes, UTF-8, bytes that are not UTF-8)
// through Dump itself.
void AppendJsonText(const std::string& text, std::string& out) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += Dump(json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The lookup's answer, written straight into its text: the same bytes as
// the tree of ObjectFiles and the lookup's keys dumped, without building the
// tree per request.
std::string LookupAnswer(const std::vector<QORPLMWebObject>& found) {
  std::string out = "{\"results\":[";
  for (size_t i = 0; i < found.size(); ++i) {
    const QORPLMWebObject& o = found[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    AppendJsonText(o.physicalId, out);
    out += ",\"importid\":";
    AppendJsonText(o.importId, out);
    out += ",\"importsource\":";
    AppendJsonText(o.importSource, out);
    out += ",\"title\":";
    AppendJsonText(o.title, out);
    out += ",\"description\":";
    AppendJsonText(o.description, out);
    out += ",\"importstamp\":";
    AppendJsonText(o.importStamp, out);
    out += ",\"files\":[";
    for (size_t j = 0; j < o.files.size(); ++j) {
      const QORPLMWebFile& f = o.files[j];
      if (j > 0) out += ',';
      out += "{\"role\":";
      AppendJsonText(f.role, out);
      out += ",\"filename\":";
      AppendJsonText(f.filename, out);
      if (!f.format.empty()) {
        out += ",\"format\":";
        AppendJsonText(f.format, out);
      }
      out += ",\"MD5\":";
      AppendJsonText(f.md5, out);
      out += ",\"size\":" + std::to_string(f.size) + "}";
    }
    out += "]}";
  }
  return out + "]}";
}

// The value of the query parameter "name", percent-decoded. A "+" stays a
// "+": the client puts import identifiers into the query unescaped, so the
// form-encoding reading of "+" as a blank would change them.
std::string QueryParam(const std::string& target, const std::string& name) {
  size_t start = target.find('?');
  while (start != std::string::npos) {
    ++start;
    size_t end = target.find('&', start);
    std::string pair =
        target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) {
      return QORPercentDecode(pair.substr(name.size() + 1));
    }
    start = end;
  }
  return std::string();
}

// Creates the object that the import request "body" of "context" asks for.
void ImportFromBody(QORStorageService& service, const std::string& context, const std::string& body,
                    QORHttpResponse& res) {
  std::string message;
  if (service.Options().denyCommonSpace) {
    QORAnswerError(res, 403, "access_denied", kNoAccess);
    return;
  }
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    QORAnswerError(res, 400, "bad_json", "the request is not valid JSON");
    return;
  }
  ImportRequest request;
  ImportError error;
  std::string id;
  QORPLMStore* store = service.Store(message);
  if (!store) {
    fprintf(stderr, "qor-storage-service: store failure: %s\n", message.c_str());
    QORAnswerError(res, 503, "store_unavailable", "the store could not be opened");
    return;
  }
  ImportScope scope{context, QORSpaceOf(context), service.RunId(), service.Clock().Now()};
  if (!ReadImportRequest(parsed, request, error) || !Import(*store, request, scope, id, error)) {
    QORAnswerError(res, error.status, error.code, error.description);
    return;
  }
  json result;
  result["importid"] = request.importId;
  result["id"] = id;
  json answer;
  answer["results"] = json::array({result});
  QORAnswerJson(res, 200, Dump(answer));
}

}  // namespace

void QORServeImport(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res,
                    QORRequestBody& body) {
  QORServeContextJson(service, req, res, body, ImportFromBody);
}

void QORServeFindObject(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  std::string context, tokenContext, message;
  if (!QORRequireContext(req, res, context) ||
      !QORRequireToken(service, req, res, &context, tokenContext))
    return;
  std::string importId = QueryParam(req.target, "importid");
  std::string source = QueryParam(req.target, "importsource");
  if (importId.empty() || source.empty()) {
    QORAnswerError(res, 400, "bad_request", "the lookup needs importid and importsource");
    return;
  }
  QORPLMStore* store = service.Store(message);
  if (!store) {
    fprintf(stderr, "qor-storage-service: store failure: %s\n", message.c_str());
    QORAnswerError(res, 503, "store_unavailable", "the store could not be opened");
    return;
  }
  std::vector<QORPLMWebObject> found;
  if (FAILED(QORPLMFindWebObjects(*store, QORSpaceOf(context), source, importId, found))) {
    QORAnswerError(res, 503, "store_unavailable", "the store could not be read");
    return;
  }
  QORAnswerJson(res, 200, LookupAnswer(found));
}
