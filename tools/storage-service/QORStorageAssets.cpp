// The store pages' stylesheet and scripts, and three.js: a fixed list of
// files from the installed folders. No part of a request path ever becomes
// part of a file path.
//
// Each file is read, tagged and compressed once, at its first request, and
// kept in memory while it stays as it was then (the same inode, size and
// modification time), so that a page costs no file reading and no
// compression; a file replaced (an upgrade of libjs-three) is read again.
// Answers carry an entity tag and "Cache-Control: private, no-cache": a
// browser keeps the file and asks again with If-None-Match each time, and
// is answered 304 with no body while the file has not changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QORStorageCaching.h"
#include "QORStorageHtml.h"
#include "QORStoragePages.h"
#include "QORStorageService.h"
#include "QORStorageSupport.h"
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

// A file as it was read: what it was on disk then, its bytes, their tag and
// their gzip form (empty when that would be no smaller).
struct LoadedAsset {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec modified {};
  std::string bytes, gzipped;
  std::string etag, gzipEtag;

  bool Is(const struct stat& st) const {
    return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
           modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec;
  }
};

std::mutex g_loadedMutex;
std::map<std::string, std::shared_ptr<const LoadedAsset>> g_loaded;  // by file path

// Reads the regular file "path", tags it and compresses it. Null, errno
// set, when it cannot be read.
std::shared_ptr<const LoadedAsset> ReadAsset(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  auto loaded = std::make_shared<LoadedAsset>();
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok && errno == 0) errno = EISDIR;
  if (ok) loaded->bytes.resize(static_cast<size_t>(st.st_size));
  for (size_t got = 0; ok && got < loaded->bytes.size();) {
    ssize_t n = read(fd, &loaded->bytes[got], loaded->bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  int saved = errno;
  close(fd);
  errno = saved;
  if (!ok) return nullptr;
  loaded->device = st.st_dev;
  loaded->inode = st.st_ino;
  loaded->size = st.st_size;
  loaded->modified = st.st_mtim;
  // A strong tag of the bytes; the compressed form is another representation
  // of them, with a tag of its own.
  loaded->etag = "\"" + QORSha256Hex(loaded->bytes).substr(0, 32) + "\"";
  loaded->gzipEtag = loaded->etag.substr(0, loaded->etag.size() - 1) + "-gzip\"";
  loaded->gzipped = QORGzip(loaded->bytes, 9);
  if (loaded->gzipped.size() >= loaded->bytes.size()) loaded->gzipped.clear();
  return loaded;
}

// The file at "path" as it is now, read again only when it has changed.
std::shared_ptr<const LoadedAsset> LoadAsset(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    std::lock_guard<std::mutex> lock(g_loadedMutex);
    auto kept = g_loaded.find(path);
    if (kept != g_loaded.end() && kept->second->Is(st)) return kept->second;
  }
  // Read outside the lock: two first requests may both read it, which costs
  // only the time.
  std::shared_ptr<const LoadedAsset> loaded = ReadAsset(path);
  if (!loaded) return nullptr;
  std::lock_guard<std::mutex> lock(g_loadedMutex);
  g_loaded[path] = loaded;
  return loaded;
}

}  // namespace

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
  if (!asset) {
    QORAnswerPageError(res, 404, "Not found", "The service has no file of that name.");
    return;
  }
  std::string path = FilePath(service, *asset);
  std::shared_ptr<const LoadedAsset> loaded = LoadAsset(path);
  if (!loaded) {
    fprintf(stderr, "qor-storage-service: cannot read %s: %s\n", path.c_str(), strerror(errno));
    QORAnswerPageError(res, 404, "Not installed",
                       "The file " + path + " is not installed where the service looks for it.");
    return;
  }
  bool gzip = !loaded->gzipped.empty() && QORAcceptsGzip(req);
  const std::string& etag = gzip ? loaded->gzipEtag : loaded->etag;
  QORSetPageHeaders(res);
  res.SetHeader("Cache-Control", "private, no-cache");
  res.SetHeader("Vary", "Accept-Encoding");
  res.SetHeader("ETag", etag);
  // Either tag names the file as it is now, whichever form the client holds.
  if (QORNoneMatch(req, loaded->etag, loaded->gzipEtag)) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.status = 200;
  res.SetContent(gzip ? loaded->gzipped : loaded->bytes, asset->type);
  if (gzip) res.SetHeader("Content-Encoding", "gzip");
}
