#include "QORBatchTask.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "QORPackageImport.h"
#include "batch/QORBatchChannel.h"
#include "batch/QORBatchParameterFile.h"
#include "system/QORSystem.h"

namespace {

const char kReturnMessageFile[] = "KVGReturnMessage.txt";

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return SUCCEEDED(QORWriteFileAtomically(QORUnicodeString(path), text.data(), text.size()));
}

struct Outcome {
  int rc = 0;
  std::vector<std::string> report;  // "key: value" lines
  std::vector<std::string> errors;
};

// Writes the import's progress to "fd", at most every 100 ms but always
// when "last" is set. A report that the pipe cannot take now is dropped: the
// import never waits for its reader.
std::function<void(int64_t, int64_t, bool)> ProgressWriter(int fd) {
  if (fd < 0) return nullptr;
  auto next = std::make_shared<std::chrono::steady_clock::time_point>();
  return [fd, next](int64_t objectsRead, int64_t objectsWritten, bool last) {
    auto now = std::chrono::steady_clock::now();
    if (!last && now < *next) return;
    *next = now + std::chrono::milliseconds(100);
    std::string line = std::to_string(objectsRead) + " " + std::to_string(objectsWritten) + "\n";
    (void)!write(fd, line.data(), line.size());
  };
}

Outcome RunImportExport(const QORBatchParameterFile& params, const QORBatchLog& log,
                        int progress) {
  Outcome out;
  std::string processing = params.First("ProcessingType");
  if (processing != "Import") {
    out.rc = QOR_TASK_BAD_PARAMETERS;
    out.errors.push_back(processing.empty()
                             ? "no ProcessingType given"
                             : "ProcessingType \"" + processing + "\" is not supported");
    return out;
  }
  QORPackageImportRequest request;
  request.manifest = params.First("MetaDataFile");
  request.siteId = params.First("SiteID");
  request.authoringCad = params.First("AuthoringCAD");
  request.progress = ProgressWriter(progress);
  if (request.manifest.empty()) {
    out.rc = QOR_TASK_BAD_PARAMETERS;
    out.errors.push_back("no MetaDataFile given");
    return out;
  }
  log.Printf("import of %s (site %s, authoring %s)", request.manifest.c_str(),
             request.siteId.c_str(),
             request.authoringCad.empty() ? "converted" : request.authoringCad.c_str());
  QORPackageImportResult result;
  out.rc = QORImportPackage(request, result, log);
  if (out.rc == 0)
    log.Printf("imported %d objects, %d links, %d files, %d mapping rows (%d incomplete)",
               result.objects, result.links, result.files, result.mappings, result.incomplete);
  out.errors = result.errors;
  out.report = {"manifest: " + request.manifest,
                "site: " + request.siteId,
                "authoring: " + (request.authoringCad.empty() ? std::string("converted")
                                                              : request.authoringCad),
                "objects: " + std::to_string(result.objects),
                "links: " + std::to_string(result.links),
                "files: " + std::to_string(result.files),
                "mappings: " + std::to_string(result.mappings),
                "incomplete mappings: " + std::to_string(result.incomplete)};
  for (const std::string& w : result.warnings) out.report.push_back("warning: " + w);
  return out;
}

}  // namespace

int QORRunBatchTask(const std::string& uuid, const std::string& parameterFile,
                    const QORBatchLog& log, int progress) {
  log.Printf("task %s: parameters %s", uuid.c_str(), parameterFile.c_str());
  QORBatchParameterFile params;
  std::string error;
  if (FAILED(QORReadBatchParameterFile(parameterFile, params, error))) {
    // Without its parameters the task knows no report folder: the log keeps
    // the reason.
    log.Printf("task %s: %s", uuid.c_str(), error.c_str());
    return QOR_TASK_BAD_PARAMETERS;
  }
  std::string folder = params.report.empty() ? "" : FolderOf(params.report);
  // A message left by an earlier run of the same batch must not be read as
  // this run's.
  if (!folder.empty()) unlink((folder + "/" + kReturnMessageFile).c_str());

  Outcome out;
  if (params.name == "KVDXImportExportBatch") {
    out = RunImportExport(params, log, progress);
  } else {
    out.rc = QOR_TASK_BAD_PARAMETERS;
    out.errors.push_back("no task named \"" + params.name + "\"");
  }
  for (const std::string& e : out.errors) log.Printf("task %s: error: %s", uuid.c_str(), e.c_str());

  if (!params.report.empty()) {
    std::vector<std::string> report = {"batch: " + params.name, "task: " + uuid};
    report.insert(report.end(), out.report.begin(), out.report.end());
    for (const std::string& e : out.errors) report.push_back("error: " + e);
    report.push_back("return code: " + std::to_string(out.rc));
    bool written = QORBatchMakeFolders(folder) && WriteLines(params.report, report);
    if (out.rc != 0 && !WriteLines(folder + "/" + kReturnMessageFile, out.errors)) written = false;
    // The import itself is done (or refused) by now; its code stands.
    if (!written)
      log.Printf("task %s: cannot write the report in %s", uuid.c_str(), folder.c_str());
  } else if (out.rc != 0) {
    log.Printf("task %s: no report file named; the reasons are in this log only", uuid.c_str());
  }
  log.Printf("task %s: return code %d", uuid.c_str(), out.rc);
  return out.rc;
}
