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

// Where the bytes of a file of the store lie: an absolute path (package
// imports) as it is, a name of the files folder (web imports) inside it, or
// "" for a stored name that can be neither.
std::string StoredFilePath(const QORStorageService& service, const QORCatalogFile& file) {
  const std::string& name = file.storedName;
  if (!name.empty() && name[0] == '/') return name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::string();
  return service.FilesDir() + "/" + name;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "is missing from ..." or "is not at ...", for a file whose bytes are not
// where the store says they lie.
std::string Missing(const QORCatalogFile& file) {
  return file.storedName.empty() || file.storedName[0] != '/'
             ? "is missing from the service's files folder"
             : "is not at " + file.storedName;
}

std::string ConversionProblem(HRESULT hr) {
  char code[16];
  snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string text = hr == E_FAIL      ? "it is not a part file that can be read"
                     : hr == E_NOTIMPL ? "the conversion is not available"
                                       : "the conversion failed";
  return text + " (" + code + ")";
}

// Converts "part" into the glTF binary file "target" as GetHVLFromQORPart
// does it for a part file of its own folder: the part is linked into a
// fresh folder of "views", converted there, and the result renamed into
// place, so that a view is either whole or absent.
bool Convert(const std::string& views, const std::string& part, const std::string& target,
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
  QORFilePath partFile(link.c_str());
  QORFilePath visualization;
  HRESULT hr = E_FAIL;
  if (symlink(part.c_str(), link.c_str()) == 0) {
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

QORPartView FromAuthoringFile(QORStorageService& service, const QORCatalogEntry& entry,
                              const QORCatalogFile& part) {
  QORPartView view;
  std::string views = service.FilesDir() + "/views";
  std::string cached = views + "/" + entry.object.id + ".hvl";
  std::string source = StoredFilePath(service, part);
  bool plainId = !entry.object.id.empty();
  for (char c : entry.object.id) plainId = plainId && isalnum(static_cast<unsigned char>(c));
  if (!plainId) {
    view.reason = "Views are made only for objects whose identifier is plain letters and digits.";
    return view;
  }
  std::lock_guard<std::mutex> lock(g_conversion);
  if (IsRegularFile(cached)) {
    view.path = cached;
    view.converted = true;
    return view;
  }
  if (!IsRegularFile(source)) {
    view.reason =
        "The part file " + part.filename + " " + Missing(part) + ", so no 3D view can be made.";
    return view;
  }
  std::string why;
  if (!Convert(views, source, cached, why)) {
    view.reason =
        "The part file " + part.filename + " could not be converted into a 3D view: " + why + ".";
    return view;
  }
  view.path = cached;
  view.converted = true;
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
    std::string path = StoredFilePath(service, *file);
    if (IsRegularFile(path)) {
      view.path = path;
    } else {
      view.reason = "The visualization file " + file->filename + " " + Missing(*file) + ".";
    }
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
  std::string bytes;
  bool ok = !view.path.empty() && QORReadRegularFile(view.path, bytes);
  if (!ok) {
    QORAnswerPageError(
        res, 404, "No 3D view",
        view.reason.empty() ? "The visualization file cannot be read." : view.reason);
    return;
  }
  res.status = 200;
  res.SetContent(bytes, kGltfBinaryType);
  QORSetPageHeaders(res);
}
