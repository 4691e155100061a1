// The store pages: reading a request, gathering what its page shows from
// the store and the files folder, and answering in the format asked for.
#include "QORStoragePages.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "QORStorageCaching.h"
#include "QORStorageHtml.h"
#include "QORStoragePageModels.h"
#include "QORStorageService.h"
#include "QORStorageSupport.h"

namespace {

// A view larger than this gets no picture among the children: each picture
// is drawn by the browser from the whole file.
const uint64_t kPictureViewBytes = 8 << 20;

const char kJsonSuffix[] = ".json";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ---- the request ------------------------------------------------------------

// The format that the request's Accept prefers; HTML where it prefers none
// (a browser's Accept, "*/*", or none at all).
QORPageFormat AcceptedFormat(const QORHttpRequest& req, bool csvToo) {
  std::string accept = QORRequestList(req, "Accept");
  if (accept.empty()) return QORPageFormat::kHtml;
  double html = QORListQuality(accept, "text/html");
  double json = QORListQuality(accept, "application/json");
  double csv = csvToo ? QORListQuality(accept, "text/csv") : -1;
  if (json > 0 && json > html && json >= csv) return QORPageFormat::kJson;
  if (csv > 0 && csv > html && csv > json) return QORPageFormat::kCsv;
  return QORPageFormat::kHtml;
}

// Sets the answer of a request that cannot be served: a page that says why,
// or for a script the service's JSON error.
void AnswerProblem(QORPageFormat format, QORHttpResponse& res, int status, const char* code,
                   const std::string& heading, const std::string& text) {
  if (format == QORPageFormat::kHtml) return QORAnswerPageError(res, status, heading, text);
  QORAnswerError(res, status, code, text);
  QORSetPageHeaders(res);
}

// Reads ?page (1 when absent). False with the reason when it is no page.
bool ReadPageNumber(const QORHttpRequest& req, int64_t& page, std::string& why) {
  page = 1;
  std::string text = QORQueryValue(req.target, "page");
  if (text.empty()) return true;
  bool digits = text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
  page = digits ? std::stoll(text) : 0;
  if (page >= 1) return true;
  why = "The page must be a whole number from 1.";
  return false;
}

// The 404 of a page number past the last page.
void AnswerNoSuchPage(QORPageFormat format, QORHttpResponse& res, int64_t page, int64_t pages) {
  AnswerProblem(format, res, 404, "not_found", "No such page",
                "There is no page " + QORGroupedNumber(page) + ": there " +
                    (pages == 1 ? "is 1 page." : "are " + QORGroupedNumber(pages) + " pages."));
}

// Reads ?sort: a column's name, "-" before it for the descending order.
bool ReadSort(const QORHttpRequest& req, QORCatalogFilter& filter, std::string& why) {
  std::string text = QORQueryValue(req.target, "sort");
  if (text.empty()) return true;
  bool descending = text[0] == '-';
  std::string name = descending ? text.substr(1) : text;
  for (const QORSortColumn& column : kQORSortColumns) {
    if (name != column.name) continue;
    filter.sort = column.sort;
    filter.descending = descending;
    return true;
  }
  why = "The list cannot be sorted by \"" + text +
        "\": give one of title, type, origin, import_id and imported, with a \"-\" before it for "
        "the descending order.";
  return false;
}

// Reads ?q, ?origin, ?sort and ?page. False with the reason when one cannot
// be used.
bool ReadListQuery(const QORHttpRequest& req, QORListModel& model, std::string& why) {
  QORCatalogFilter& filter = model.filter;
  filter.match = QORQueryValue(req.target, "q");
  filter.origin = QORQueryValue(req.target, "origin");
  if (filter.origin != "" && filter.origin != "web" && filter.origin != "package") {
    why = "The origin must be web or package (or left out for both).";
    return false;
  }
  if (!ReadSort(req, filter, why) || !ReadPageNumber(req, model.page, why)) return false;
  filter.limit = kQORObjectsPerPage;
  filter.offset = (model.page - 1) * kQORObjectsPerPage;
  return true;
}

// The identifier of /objects/ID or /objects/ID.json; the format that the
// path asks for goes to "format".
std::string ObjectId(const std::string& path, QORPageFormat& format) {
  std::string id = path.substr(sizeof "/objects/" - 1);
  if (EndsWith(id, kJsonSuffix)) {
    id.erase(id.size() - sizeof kJsonSuffix + 1);
    format = QORPageFormat::kJson;
  }
  return id;
}

// ---- what an object page shows ----------------------------------------------

void ReadFileStates(QORStorageService& service, QORObjectModel& model) {
  for (const QORCatalogFile& file : model.entry.files) {
    QORFileModel served;
    served.file = file;
    std::shared_ptr<QORHttpFileBody> body;
    std::string why;
    served.state = QOROpenRecordedFile(service, file, body, why);
    if (served.state == QORStoredFileState::kSame) {
      served.href = QORFileHref(model.entry.object.id, file);
    } else {
      served.problem = QORNotServedReason(served.state, file, why);
    }
    model.files.push_back(std::move(served));
  }
}

// Each child with the part it stands for, and that part's view where one
// can be drawn now: no conversion is started for a picture.
HRESULT ReadChildren(QORStorageService& service, QORPLMStore& store, QORObjectModel& model) {
  for (const QORCatalogLink& link : model.entry.children) {
    QORChildModel child;
    child.link = link;
    std::vector<QORCatalogFile> files;
    QOR_RETURN_IF_FAILED(QORCatalogFiles(store, child.Part().id, files));
    QORPartView view = QORFindPartView(service, child.Part().id, files, false);
    if (!model.threeMissing.empty()) {
      child.noView = "three.js is not installed.";
    } else if (view.file && view.file->Size() <= kPictureViewBytes) {
      child.viewHref = QORObjectHref(child.Part().id) + "/view.glb";
    } else if (view.file) {
      child.noView = "Its 3D view is too large for a picture here.";
    } else {
      child.noView = view.reason;
    }
    model.children.push_back(std::move(child));
  }
  return S_OK;
}

HRESULT ReadStructure(QORPLMStore& store, QORObjectModel& model) {
  const std::string& id = model.entry.object.id;
  QOR_RETURN_IF_FAILED(QORCatalogTrailTo(store, id, kQORTrailSteps, model.trail));
  if (model.entry.parents.empty() && model.entry.childCount == 0) return S_OK;
  std::vector<QORCatalogObject> roots;
  QOR_RETURN_IF_FAILED(QORCatalogRoots(store, id, roots));
  for (const QORCatalogObject& root : roots) {
    QORTreeModel tree;
    tree.root = root;
    QOR_RETURN_IF_FAILED(QORCatalogTreeBelow(store, root.id, kQORTreeRows, tree.tree));
    model.trees.push_back(std::move(tree));
  }
  return S_OK;
}

// Reads everything the page of "id" shows, with the page "page" of its
// children. S_FALSE when there is no such object; S_OK with
// model.entry.children empty and model.page past the last for a page
// number past the last.
HRESULT ReadObjectModel(QORStorageService& service, QORPLMStore& store, const std::string& id,
                        int64_t page, QORObjectModel& model) {
  model.page = page;
  HRESULT hr =
      QORCatalogRead(store, id, model.entry, (page - 1) * kQORObjectsPerPage, kQORObjectsPerPage);
  if (hr != S_OK || page > QORPageCount(model.entry.childCount)) return hr;
  bool drawable = QORThreeInstalled(service, model.threeMissing);
  QOR_RETURN_IF_FAILED(ReadStructure(store, model));
  QOR_RETURN_IF_FAILED(ReadChildren(service, store, model));
  ReadFileStates(service, model);
  if (drawable) model.view = QORFindPartView(service, id, model.entry.files);
  return S_OK;
}

void QORServeObjectPage(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  QORPageFormat format = AcceptedFormat(req, false);
  std::string id = ObjectId(req.path, format);
  int64_t page = 1;
  std::string why;
  if (!ReadPageNumber(req, page, why))
    return AnswerProblem(format, res, 400, "bad_request", "No such page", why);
  bool asData = format != QORPageFormat::kHtml;
  QORPLMStore* store = QOROpenPagesStore(service, res, asData);
  if (!store) return;
  QORObjectModel model;
  HRESULT hr = ReadObjectModel(service, *store, id, page, model);
  if (FAILED(hr)) return QORAnswerStoreReadFailed(res, hr, asData);
  if (hr == S_FALSE)
    return AnswerProblem(format, res, 404, "not_found", "No such object",
                         "The store holds no object with the identifier " + id + ".");
  if (page > QORPageCount(model.entry.childCount))
    return AnswerNoSuchPage(format, res, page, QORPageCount(model.entry.childCount));
  if (format == QORPageFormat::kJson) {
    QORAnswerObjectJson(res, model);
  } else {
    QORAnswerObjectHtml(res, model);
  }
}

}  // namespace

const QORSortColumn kQORSortColumns[5] = {
    {"title", "Title", QORCatalogSort::kTitle, false},
    {"type", "Type", QORCatalogSort::kType, false},
    {"origin", "Origin", QORCatalogSort::kOrigin, false},
    {"import_id", "Import identifier", QORCatalogSort::kImportKey, false},
    {"imported", "Imported", QORCatalogSort::kImported, true},
};

int64_t QORPageCount(int64_t total) {
  return std::max<int64_t>(1, (total + kQORObjectsPerPage - 1) / kQORObjectsPerPage);
}

std::string QORListModel::SortText() const {
  for (const QORSortColumn& column : kQORSortColumns)
    if (column.sort == filter.sort)
      return (filter.descending ? "-" : "") + std::string(column.name);
  return std::string();
}

std::string QORListModel::Href(QORPageFormat format, int64_t n, const std::string& sortText) const {
  std::string query;
  auto add = [&](const char* name, const std::string& value) {
    query += (query.empty() ? "?" : "&") + std::string(name) + "=" + QORUrlEncode(value);
  };
  std::string sort = sortText.empty() ? SortText() : sortText;
  if (!filter.match.empty()) add("q", filter.match);
  if (!filter.origin.empty()) add("origin", filter.origin);
  if (sort != QORListModel().SortText()) add("sort", sort);
  if ((n == 0 ? page : n) > 1) add("page", std::to_string(n == 0 ? page : n));
  const char* path = format == QORPageFormat::kJson  ? "/objects.json"
                     : format == QORPageFormat::kCsv ? "/objects.csv"
                                                     : "/";
  return path + query;
}

std::string QORObjectModel::ViewHref() const {
  return view.file ? QORObjectHref(entry.object.id) + "/view.glb" : std::string();
}

std::string QORObjectModel::Href(QORPageFormat format, int64_t n) const {
  if (n == 0) n = page;
  return QORObjectHref(entry.object.id) + (format == QORPageFormat::kJson ? kJsonSuffix : "") +
         (n > 1 ? "?page=" + std::to_string(n) : "");
}

QORPLMStore* QOROpenPagesStore(QORStorageService& service, QORHttpResponse& res, bool asData) {
  std::string message;
  QORPLMStore* store = service.Store(message);
  if (!store) {
    fprintf(stderr, "qor-storage-service: store failure: %s\n", message.c_str());
    AnswerProblem(asData ? QORPageFormat::kJson : QORPageFormat::kHtml, res, 503,
                  "store_unavailable", "Store unavailable",
                  "The store could not be opened; see the service's log.");
  }
  return store;
}

void QORAnswerStoreReadFailed(QORHttpResponse& res, HRESULT hr, bool asData) {
  fprintf(stderr, "qor-storage-service: store failure 0x%08X while serving a page\n",
          static_cast<unsigned>(hr));
  AnswerProblem(asData ? QORPageFormat::kJson : QORPageFormat::kHtml, res, 503, "store_unavailable",
                "Store unavailable", "The store could not be read.");
}

void QORServeObjectList(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  QORPageFormat format = req.path == "/objects.json"  ? QORPageFormat::kJson
                         : req.path == "/objects.csv" ? QORPageFormat::kCsv
                                                      : AcceptedFormat(req, true);
  QORListModel model;
  std::string why;
  if (!ReadListQuery(req, model, why))
    return AnswerProblem(format, res, 400, "bad_request", "Cannot list these objects", why);
  bool asData = format != QORPageFormat::kHtml;
  QORPLMStore* store = QOROpenPagesStore(service, res, asData);
  if (!store) return;
  HRESULT hr = QORCatalogList(*store, model.filter, model.result);
  if (FAILED(hr)) return QORAnswerStoreReadFailed(res, hr, asData);
  int64_t pages = QORPageCount(model.result.total);
  if (model.page > pages) return AnswerNoSuchPage(format, res, model.page, pages);
  if (format == QORPageFormat::kJson) {
    QORAnswerListJson(res, model);
  } else if (format == QORPageFormat::kCsv) {
    QORAnswerListCsv(res, model);
  } else {
    QORAnswerListHtml(res, model);
  }
  // "/" answers each format, as its Accept asks.
  if (req.path == "/") QORAddVary(res, "Accept");
  QORCompressAnswer(req, res);
}

void QORServeObjects(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res) {
  QORPageFormat ignored = QORPageFormat::kHtml;
  std::string rest = ObjectId(req.path, ignored);
  if (EndsWith(rest, "/view.glb")) return QORServeObjectView(service, req, res);
  if (rest.find("/files/") != std::string::npos) return QORServeObjectFile(service, req, res);
  if (rest.empty() || rest.find('/') != std::string::npos)
    return QORAnswerPageError(res, 404, "Not found", "The service has no page at that address.");
  QORServeObjectPage(service, req, res);
  if (!EndsWith(req.path, kJsonSuffix)) QORAddVary(res, "Accept");
  QORCompressAnswer(req, res);
}
