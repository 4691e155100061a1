// The store pages' stylesheet and scripts, and three.js: a fixed list of
// files, read from the installed folders at each request. No part of a
// request path ever becomes part of a file path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "QORStorageHtml.h"
#include "QORStoragePages.h"
#include "QORStorageService.h"
#include "process/QORProcess.h"

namespace {

const char kJavaScript[] = "text/javascript; charset=utf-8";

enum class Folder { kPages, kThree };

struct Asset {
  const char* path;  // the request path
  Folder folder;
  const char* file;  // inside the folder
  const char* type;
};

const Asset kAssets[] = {
    {"/assets/style.css", Folder::kPages, "style.css", "text/css; charset=utf-8"},
    {"/assets/viewer.js", Folder::kPages, "viewer.js", kJavaScript},
    {"/assets/icon.svg", Folder::kPages, "icon.svg", "image/svg+xml"},
    {"/assets/three/three.min.js", Folder::kThree, "three.min.js", kJavaScript},
    {"/assets/three/GLTFLoader.js", Folder::kThree, "examples/js/loaders/GLTFLoader.js",
     kJavaScript},
    {"/assets/three/OrbitControls.js", Folder::kThree, "examples/js/controls/OrbitControls.js",
     kJavaScript},
};

// share/qortyx/storage-pages beside the folder of this executable (bin/),
// as in the build tree and in an installed tree.
std::string DefaultPagesFolder() {
  std::string exe = QORThisProgram();
  if (exe.empty()) return "share/qortyx/storage-pages";
  std::string bin = exe.substr(0, exe.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/share/qortyx/storage-pages";
}

std::string FolderOf(const QORStorageService& service, Folder folder) {
  if (folder == Folder::kThree) return service.Options().three;
  static const std::string kDefault = DefaultPagesFolder();
  return service.Options().pages.empty() ? kDefault : service.Options().pages;
}

std::string FilePath(const QORStorageService& service, const Asset& asset) {
  return FolderOf(service, asset.folder) + "/" + asset.file;
}

const Asset* FindAsset(const std::string& path) {
  for (const Asset& asset : kAssets)
    if (path == asset.path) return &asset;
  return nullptr;
}

}  // namespace

bool QORReadRegularFile(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (ok && got < bytes.size()) {
    ssize_t n = read(fd, &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

const char* const kQORViewScripts[4] = {"/assets/three/three.min.js", "/assets/three/GLTFLoader.js",
                                        "/assets/three/OrbitControls.js", "/assets/viewer.js"};

bool QORThreeInstalled(const QORStorageService& service, std::string& missing) {
  for (const Asset& asset : kAssets) {
    std::string path = FilePath(service, asset);
    struct stat st;
    if (asset.folder == Folder::kThree && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
      missing = path;
      return false;
    }
  }
  return true;
}

void QORServeAsset(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res) {
  const Asset* asset = FindAsset(req.path);
  std::string bytes;
  if (!asset) {
    QORAnswerPageError(res, 404, "Not found", "The service has no file of that name.");
    return;
  }
  std::string path = FilePath(service, *asset);
  if (!QORReadRegularFile(path, bytes)) {
    fprintf(stderr, "qor-storage-service: cannot read %s: %s\n", path.c_str(), strerror(errno));
    QORAnswerPageError(res, 404, "Not installed",
                       "The file " + path + " is not installed where the service looks for it.");
    return;
  }
  res.status = 200;
  res.SetContent(bytes, asset->type);
  QORSetPageHeaders(res);
}
