// The 3D view of an object: the visualization file that came with it, or a
// view converted from its authoring part file and kept in the files folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "QORStorageHtml.h"
#include "QORStoragePages.h"
#include "QORStorageServedFiles.h"
#include "QORStorageService.h"
#include "process/QORProcess.h"
#include "system/QORFailureReasons.h"
#include "system/QORTypes.h"

namespace {

const char kGltfBinaryType[] = "model/gltf-binary";
// Conversions at once: each may take its whole time, and the pages that
// need none go on beside them.
const size_t kConversionsAtOnce = 2;
// How often a conversion's wait looks whether the service is stopping.
const int kStopCheckMs = 200;
// AddressSanitizer maps terabytes of shadow memory as its program starts, so
// a sanitizer build of the converter runs without a limit on its memory.
#if defined(__SANITIZE_ADDRESS__)
const bool kLimitMemory = false;
#else
const bool kLimitMemory = true;
#endif

// The objects whose views are being converted: one conversion per object
// (two page views of one object must not write its kept view at once), and
// at most kConversionsAtOnce in all. A page that would need another is
// answered at once, saying that the view is being made.
class Conversions {
 public:
  enum class Place { kTaken, kObjectBusy, kAllBusy };
  Place Take(const std::string& id) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_running.count(id)) return Place::kObjectBusy;
    if (_running.size() >= kConversionsAtOnce) return Place::kAllBusy;
    _running.insert(id);
    return Place::kTaken;
  }
  void Leave(const std::string& id) {
    std::lock_guard<std::mutex> lock(_mutex);
    _running.erase(id);
  }

 private:
  std::mutex _mutex;
  std::set<std::string> _running;
};

Conversions g_conversions;

const QORCatalogFile* FirstFile(const std::vector<QORCatalogFile>& files, const char* role) {
  for (const QORCatalogFile& file : files)
    if (file.role == role) return &file;
  return nullptr;
}

// "files/clamp-screw.QORPart" gives "clamp-screw.glb".
std::string GlbName(const std::string& filename) {
  std::string base = filename.substr(filename.find_last_of("/\\") + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return (base.empty() ? "view" : base) + ".glb";
}

std::string ConversionProblem(HRESULT hr) {
  char code[16];
  snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string text = hr == E_FAIL      ? "it is not a part file that can be read"
                     : hr == E_NOTIMPL ? "the conversion is not available"
                                       : "the conversion failed";
  return text + " (" + code + ")";
}

// The converter program: libexec/qortyx/qor-view-converter beside the
// folder of this executable (bin/).
std::string ConverterPath() {
  std::string exe = QORThisProgram();
  return exe.substr(0, exe.rfind('/') + 1) + QOR_STORAGE_CONVERTER;
}

// What the converter wrote to its result pipe "fd" before it ended, or
// before "seconds" passed or the service began to stop (then "late").
std::string ReadResult(QORStorageService& service, int fd, int seconds, bool& late) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string text;
  late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || service.Stopping()) {
      late = true;
      return text;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, kStopCheckMs)));
    if (ready <= 0) continue;
    char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() > 256) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// Runs the converter on the open part file "part" in the work folder
// "work", within the service's limits on a conversion's time and memory.
// Gives the converter's result code, or E_FAIL with the reason in "why".
HRESULT RunConverter(QORStorageService& service, const QORHttpFileBody& part,
                     const std::string& work, std::string& why) {
  const QORStorageOptions& limits = service.Options();
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) {
    why = std::string("the converter cannot be started: ") + strerror(errno);
    return E_FAIL;
  }
  QORProcessOptions options;
  options.stdoutFd = QORProcessOptions::kNullDevice;  // the library's trace lines
  options.handed = {{part.Fd(), 3}, {result[1], 4}};
  options.defaultSignals = true;
  if (kLimitMemory) options.memoryLimitBytes = limits.conversionMemoryMiB << 20;
  QORProcess child;
  std::string converter = ConverterPath();
  HRESULT started = QORStartProcess(converter, {work}, options, child);
  close(result[1]);
  if (FAILED(started)) {
    close(result[0]);
    char code[16];
    snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(started));
    why = "the converter " + converter + " cannot be started (" +
          (*QORResultName(started) ? QORResultName(started) : code) + ")";
    return E_FAIL;
  }
  bool late = false;
  std::string text = ReadResult(service, result[0], limits.conversionSeconds, late);
  close(result[0]);
  if (late) kill(child.pid, SIGKILL);
  int status = 0;
  QORWaitProcess(child, status);
  unsigned code = 0;
  unsigned long long peak = 0;
  int fields = sscanf(text.c_str(), "0x%8X %llu", &code, &peak);
  // Near its limit, what failed was most likely an allocation.
  bool nearLimit = fields == 2 && kLimitMemory && peak / 10 * 11 >= options.memoryLimitBytes;
  if (late) {
    why = service.Stopping() ? "the service is stopping"
                             : "it took longer than " + std::to_string(limits.conversionSeconds) +
                                   " seconds, the most a conversion may take";
  } else if (fields < 1) {
    why = "the conversion ended without a result (exit status " + std::to_string(status) + ")";
  } else if (FAILED(static_cast<HRESULT>(code)) && nearLimit) {
    why = "it needs more memory than the " + std::to_string(limits.conversionMemoryMiB) +
          " MiB a conversion may use";
  } else if (FAILED(static_cast<HRESULT>(code))) {
    why = ConversionProblem(static_cast<HRESULT>(code));
  } else {
    return static_cast<HRESULT>(code);
  }
  return E_FAIL;
}

// Converts the open part file "part" into the glTF binary file "target" in
// a child process, in a fresh work folder of "views", and renames the
// result into place, so that a view is either whole or absent.
bool Convert(QORStorageService& service, const std::string& views, const QORHttpFileBody& part,
             const std::string& target, std::string& why) {
  if (mkdir(views.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "the folder " + views + " cannot be created: " + strerror(errno);
    return false;
  }
  std::string work = views + "/.convert-XXXXXX";
  if (!mkdtemp(&work[0])) {
    why = "no work folder can be made in " + views + ": " + strerror(errno);
    return false;
  }
  std::string made = work + "/part.hvl";
  bool placed = SUCCEEDED(RunConverter(service, part, work, why));
  if (placed && rename(made.c_str(), target.c_str()) != 0) {
    why = "the view made cannot be kept: " + std::string(strerror(errno));
    placed = false;
  }
  unlink(made.c_str());
  unlink((work + "/part.QORPart").c_str());
  rmdir(work.c_str());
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

QORPartView FromAuthoringFile(QORStorageService& service, const std::string& id,
                              const QORCatalogFile& part, bool convert) {
  QORPartView view;
  bool plainId = !id.empty();
  for (char c : id) plainId = plainId && isalnum(static_cast<unsigned char>(c));
  if (!plainId) {
    view.reason = "Views are made only for objects whose identifier is plain letters and digits.";
    return view;
  }
  const std::string kept = "views/" + id + ".hvl";
  view.converted = true;
  view.downloadName = GlbName(part.filename);
  if ((view.file = KeptView(service, kept))) return view;
  if (!convert) {
    view.reason = "The 3D view has not been made yet from the part file " + part.filename + ".";
    return view;
  }
  std::shared_ptr<QORHttpFileBody> source;
  std::string why;
  QORStoredFileState state = QOROpenRecordedFile(service, part, source, why);
  if (state != QORStoredFileState::kSame) {
    view.reason = "The part file " + part.filename + " " + QORNotServedReason(state, part, why) +
                  ", so no 3D view can be made.";
    return view;
  }
  Conversions::Place place = g_conversions.Take(id);
  if (place != Conversions::Place::kTaken) {
    view.busy = true;
    view.reason = place == Conversions::Place::kObjectBusy
                      ? "The 3D view is being made from the part file " + part.filename +
                            "; reload the page in a moment to see it."
                      : "Other 3D views are being made just now; reload the page in a moment to "
                        "have this one made from the part file " +
                            part.filename + ".";
    return view;
  }
  // Another page view may have made it since the look above.
  bool made = (view.file = KeptView(service, kept)) != nullptr ||
              Convert(service, service.FilesDir() + "/views", *source,
                      service.FilesDir() + "/" + kept, why);
  g_conversions.Leave(id);
  if (!made) {
    view.reason =
        "The part file " + part.filename + " could not be converted into a 3D view: " + why + ".";
    return view;
  }
  if (!view.file) view.file = KeptView(service, kept);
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

QORPartView QORFindPartView(QORStorageService& service, const std::string& id,
                            const std::vector<QORCatalogFile>& files, bool convert) {
  QORPartView view;
  if (const QORCatalogFile* file = FirstFile(files, "VisualizationFile")) {
    std::string why;
    QORStoredFileState state = QOROpenRecordedFile(service, *file, view.file, why);
    view.downloadName = GlbName(file->filename);
    if (state != QORStoredFileState::kSame)
      view.reason = "The visualization file " + file->filename + " " +
                    QORNotServedReason(state, *file, why) + ".";
    return view;
  }
  if (const QORCatalogFile* part = FirstFile(files, "AuthoringFile"))
    return FromAuthoringFile(service, id, *part, convert);
  view.reason =
      "This object has no visualization file, and no authoring part file to make one from.";
  return view;
}

void QORServeObjectView(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  QORPLMStore* store = QOROpenPagesStore(service, res);
  if (!store) return;
  QORCatalogEntry entry;
  HRESULT hr = QORCatalogRead(*store, ViewObjectId(req.path), entry, 0, 1);
  if (FAILED(hr)) return QORAnswerStoreReadFailed(res, hr);
  if (hr == S_FALSE) {
    QORAnswerPageError(res, 404, "No such object", "The store holds no object of that identifier.");
    return;
  }
  QORPartView view = QORFindPartView(service, entry.object.id, entry.files);
  if (!view.file) {
    QORAnswerPageError(res, view.busy ? 503 : 404, "No 3D view", view.reason);
    if (view.busy) res.SetHeader("Retry-After", "5");
    return;
  }
  QORAnswerStoredFile(req, res, view.file, kGltfBinaryType, view.downloadName);
}
