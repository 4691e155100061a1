// The files of an object, handed out by the store pages for downloading:
// only while each is still the file that was imported (QOROpenStoredFile),
// always as bytes to save (never a page the browser would show).
#include <cstdlib>
#include <string>

#include "QORStorageCaching.h"
#include "QORStorageHtml.h"
#include "QORStoragePages.h"
#include "QORStorageService.h"

namespace {

const char kFilesSegment[] = "/files/";

// Content-Disposition: attachment with "name" twice: as plain ASCII, every
// other byte, quote and backslash made "_", for old clients; and in full as
// UTF-8, percent-encoded.
std::string Attachment(const std::string& name) {
  std::string plain;
  for (unsigned char c : name)
    plain.push_back(c < 0x20 || c >= 0x7F || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + QORUrlEncode(name);
}

// The last segment of a recorded file name ("files/jaw.brep": "jaw.brep").
std::string BaseName(const std::string& filename) {
  std::string base = filename.substr(filename.find_last_of("/\\") + 1);
  return base.empty() ? "file" : base;
}

// Reads /objects/ID/files/ROLE/POSITION. False when the path has another
// form.
bool ReadFilePath(const std::string& path, std::string& id, std::string& role, int64_t& position) {
  const std::string prefix = "/objects/";
  size_t files = path.find(kFilesSegment, prefix.size());
  if (path.compare(0, prefix.size(), prefix) != 0 || files == std::string::npos) return false;
  id = path.substr(prefix.size(), files - prefix.size());
  std::string rest = path.substr(files + sizeof kFilesSegment - 1);
  size_t slash = rest.find('/');
  if (id.empty() || id.find('/') != std::string::npos || slash == std::string::npos) return false;
  role = rest.substr(0, slash);
  std::string number = rest.substr(slash + 1);
  if (role.empty() || number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return false;
  position = std::strtoll(number.c_str(), nullptr, 10);
  return true;
}

}  // namespace

bool QORIsOwnFile(const QORCatalogFile& file) {
  return file.storedName.empty() || file.storedName[0] != '/';
}

QORStoredFileState QOROpenRecordedFile(const QORStorageService& service, const QORCatalogFile& file,
                                       std::shared_ptr<QORHttpFileBody>& body, std::string& why) {
  QORImportedFile imported;
  imported.size = file.size;
  bool own = QORIsOwnFile(file);
  if (own) {
    imported.md5 = file.md5;
    if (file.storedName.find('/') != std::string::npos) return QORStoredFileState::kMissing;
  }
  return QOROpenStoredFile(own ? service.FilesDir() : std::string(), file.storedName, imported,
                           body, why);
}

std::string QORNotServedReason(QORStoredFileState state, const QORCatalogFile& file,
                               const std::string& why) {
  if (state != QORStoredFileState::kMissing) return "has changed since the import (" + why + ")";
  return QORIsOwnFile(file) ? "is missing from the service's files folder"
                            : "is not at " + file.storedName;
}

void QORAnswerStoredFile(const QORHttpRequest& req, QORHttpResponse& res,
                         std::shared_ptr<QORHttpFileBody> body, const std::string& type,
                         const std::string& downloadName) {
  std::string etag = QORStoredFileEtag(*body);
  QORSetPageHeaders(res);
  res.SetHeader("Cache-Control", "private, no-cache");
  res.SetHeader("Content-Disposition", Attachment(downloadName));
  if (!etag.empty()) res.SetHeader("ETag", etag);
  if (!etag.empty() && QORNoneMatch(req, etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  // Sent from the file a piece at a time, whatever its size.
  res.SetFile(std::move(body), type);
}

std::string QORFileHref(const std::string& id, const QORCatalogFile& file) {
  return QORObjectHref(id) + kFilesSegment + QORUrlEncode(file.role) + "/" +
         std::to_string(file.position);
}

void QORServeObjectFile(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  std::string id, role;
  int64_t position = 0;
  if (!ReadFilePath(req.path, id, role, position))
    return QORAnswerPageError(res, 404, "Not found", "The service has no page at that address.");
  QORPLMStore* store = QOROpenPagesStore(service, res);
  if (!store) return;
  std::vector<QORCatalogFile> files;
  HRESULT hr = QORCatalogFiles(*store, id, files);
  if (FAILED(hr)) return QORAnswerStoreReadFailed(res, hr);
  for (const QORCatalogFile& file : files) {
    if (file.role != role || file.position != position) continue;
    std::shared_ptr<QORHttpFileBody> body;
    std::string why;
    QORStoredFileState state = QOROpenRecordedFile(service, file, body, why);
    if (state != QORStoredFileState::kSame)
      return QORAnswerPageError(
          res, 404, "File not served",
          "The file " + file.filename + " " + QORNotServedReason(state, file, why) + ".");
    return QORAnswerStoredFile(req, res, std::move(body), "application/octet-stream",
                               BaseName(file.filename));
  }
  QORAnswerPageError(res, 404, "No such file",
                     "The store holds no " + role + " at position " + std::to_string(position) +
                         " of an object with the identifier " + id + ".");
}
