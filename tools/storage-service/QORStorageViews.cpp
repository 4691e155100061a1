// The 3D view of an object: the visualization file that came with it, or a
// view converted from its authoring part file and kept in the files folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "QORStorageHtml.h"
#include "QORStoragePages.h"
#include "QORStorageServedFiles.h"
#include "QORStorageService.h"
#include "QORTyxHelper.h"

namespace {

const char kGltfBinaryType[] = "model/gltf-binary";

// One conversion at a time: two page views of one object must not write
// the same cached view at once, and a conversion uses the whole machine.
std::mutex g_conversion;

const QORCatalogFile* FirstFile(const QORCatalogEntry& entry, const char* role) {
  for (const QORCatalogFile& file : entry.files)
    if (file.role == role) return &file;
  return nullptr;
}

// Whether the file's bytes lie in the service's files folder (a web
// import's), rather than at an absolute path in a package folder.
bool IsOwnFile(const QORCatalogFile& file) {
  return file.storedName.empty() || file.storedName[0] != '/';
}

// Opens a file of the store as its import recorded it: by its name in the
// files folder, or by its absolute path in the package folder. A package's
// MD5 is what its manifest says, which the import does not check, so only
// its size is held against it; an upload's MD5 was checked as it came in.
QORStoredFileState OpenRecorded(const QORStorageService& service, const QORCatalogFile& file,
                                std::shared_ptr<QORHttpFileBody>& body, std::string& why) {
  QORImportedFile imported;
  imported.size = file.size;
  bool own = IsOwnFile(file);
  if (own) {
    imported.md5 = file.md5;
    if (file.storedName.find('/') != std::string::npos) return QORStoredFileState::kMissing;
  }
  return QOROpenStoredFile(own ? service.FilesDir() : std::string(), file.storedName, imported, body,
                           why);
}

// "is missing from ..." or "is not at ...", for a file whose bytes are not
// where the store says they lie.
std::string Missing(const QORCatalogFile& file) {
  return IsOwnFile(file) ? "is missing from the service's files folder"
                         : "is not at " + file.storedName;
}

// Why a file of the store is not served, as the end of a sentence that
// begins with its name.
std::string NotServed(QORStoredFileState state, const QORCatalogFile& file,
                      const std::string& why) {
  return state == QORStoredFileState::kMissing ? Missing(file)
                                               : "has changed since the import (" + why + ")";
}

std::string ConversionProblem(HRESULT hr) {
  char code[16];
  snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string text = hr == E_FAIL      ? "it is not a part file that can be read"
                     : hr == E_NOTIMPL ? "the conversion is not available"
                                       : "the conversion failed";
  return text + " (" + code + ")";
}

// Converts the open part file "part" into the glTF binary file "target" as
// GetHVLFromQORPart does it for a part file of its own folder: a link to the
// open file (which names that file, wherever it lies now) is put into a
// fresh folder of "views" and converted there, and the result renamed into
// place, so that a view is either whole or absent.
bool Convert(const std::string& views, const QORHttpFileBody& part, const std::string& target,
             std::string& why) {
  if (mkdir(views.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "the folder " + views + " cannot be created: " + strerror(errno);
    return false;
  }
  std::string pattern = views + "/.convert-XXXXXX";
  if (!mkdtemp(&pattern[0])) {
    why = "no work folder can be made in " + views + ": " + strerror(errno);
    return false;
  }
  std::string link = pattern + "/part.QORPart";
  std::string opened = "/proc/self/fd/" + std::to_string(part.Fd());
  QORFilePath partFile(link.c_str());
  QORFilePath visualization;
  HRESULT hr = E_FAIL;
  if (symlink(opened.c_str(), link.c_str()) == 0) {
    QORTyxHelper helper;
    hr = helper.GetHVLFromQORPart(partFile, visualization);
  }
  bool placed = SUCCEEDED(hr) && rename(visualization.ToUTF8().c_str(), target.c_str()) == 0;
  if (!visualization.IsEmpty()) unlink(visualization.ToUTF8().c_str());
  unlink(link.c_str());
  rmdir(pattern.c_str());
  if (!placed) why = ConversionProblem(FAILED(hr) ? hr : E_FAIL);
  return placed;
}

// The view kept in the files folder, when there is one.
std::shared_ptr<QORHttpFileBody> KeptView(const QORStorageService& service,
                                          const std::string& name) {
  std::shared_ptr<QORHttpFileBody> view;
  std::string why;
  QOROpenStoredFile(service.FilesDir(), name, QORImportedFile(), view, why);
  return view;
}

QORPartView FromAuthoringFile(QORStorageService& service, const QORCatalogEntry& entry,
                              const QORCatalogFile& part) {
  QORPartView view;
  bool plainId = !entry.object.id.empty();
  for (char c : entry.object.id) plainId = plainId && isalnum(static_cast<unsigned char>(c));
  if (!plainId) {
    view.reason = "Views are made only for objects whose identifier is plain letters and digits.";
    return view;
  }
  const std::string kept = "views/" + entry.object.id + ".hvl";
  view.converted = true;
  std::lock_guard<std::mutex> lock(g_conversion);
  if ((view.file = KeptView(service, kept))) return view;
  std::shared_ptr<QORHttpFileBody> source;
  std::string why;
  QORStoredFileState state = OpenRecorded(service, part, source, why);
  if (state != QORStoredFileState::kSame) {
    view.reason = "The part file " + part.filename + " " + NotServed(state, part, why) +
                  ", so no 3D view can be made.";
    return view;
  }
  if (!Convert(service.FilesDir() + "/views", *source, service.FilesDir() + "/" + kept, why)) {
    view.reason =
        "The part file " + part.filename + " could not be converted into a 3D view: " + why + ".";
    return view;
  }
  view.file = KeptView(service, kept);
  if (!view.file) view.reason = "The 3D view made from the part file cannot be read.";
  return view;
}

// The identifier of /objects/ID/view.glb.
std::string ViewObjectId(const std::string& path) {
  const std::string prefix = "/objects/", suffix = "/view.glb";
  if (path.size() <= prefix.size() + suffix.size()) return std::string();
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

}  // namespace

QORPartView QORFindPartView(QORStorageService& service, const QORCatalogEntry& entry) {
  QORPartView view;
  if (const QORCatalogFile* file = FirstFile(entry, "VisualizationFile")) {
    std::string why;
    QORStoredFileState state = OpenRecorded(service, *file, view.file, why);
    if (state != QORStoredFileState::kSame)
      view.reason = "The visualization file " + file->filename + " " +
                    NotServed(state, *file, why) + ".";
    return view;
  }
  if (const QORCatalogFile* part = FirstFile(entry, "AuthoringFile"))
    return FromAuthoringFile(service, entry, *part);
  view.reason =
      "This object has no visualization file, and no authoring part file to make one from.";
  return view;
}

void QORServeObjectView(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  QORPLMStore* store = QOROpenPagesStore(service, res);
  if (!store) return;
  QORCatalogEntry entry;
  HRESULT hr = QORCatalogRead(*store, ViewObjectId(req.path), entry);
  if (FAILED(hr)) return QORAnswerStoreReadFailed(res, hr);
  if (hr == S_FALSE) {
    QORAnswerPageError(res, 404, "No such object", "The store holds no object of that identifier.");
    return;
  }
  QORPartView view = QORFindPartView(service, entry);
  if (!view.file) {
    QORAnswerPageError(res, 404, "No 3D view", view.reason);
    return;
  }
  // Sent from the file a piece at a time, whatever its size.
  res.status = 200;
  res.SetFile(view.file, kGltfBinaryType);
  QORSetPageHeaders(res);
}
