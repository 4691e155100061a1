#include <unistd.h>

#include <cstdio>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "batch/QORBatClientMonitor.h"
#include "component/QORNotification.h"
#include "system/QORSystem.h"

namespace {

// On a terminal, the import's progress as the batch server reports it (the
// objects read from the manifest and written to the store), one line on
// standard error rewritten in place, ended when the import is.
class ProgressLine : public QORBaseUnknown {
 public:
  void Start() {
    if (!isatty(2)) return;
    AddCallback(
        this, GetBatchPublisherWNZ(), QORBatchProgressNotif::ClassName(),
        [this](const char*, QORPublisher*, QORNotification* n, void*, QORCallbackId) {
          Show(static_cast<QORBatchProgressNotif*>(n));
        },
        nullptr);
    // Subscribed before the library's watcher, so that the line ends before
    // the watcher traces the task's end.
    AddCallback(
        this, GetBatchPublisherWNZ(), QORBatchEndNotifWNZ::ClassName(),
        [this](const char*, QORPublisher*, QORNotification*, void*, QORCallbackId) { EndLine(); },
        nullptr);
  }
  void End() {
    RemoveSubscriberCallbacks(this, nullptr);
    EndLine();
  }

 private:
  void Show(const QORBatchProgressNotif* progress) {
    fprintf(stderr, "\r\033[Kpackage: %lld objects read, %lld written",
            static_cast<long long>(progress->GetObjectsRead()),
            static_cast<long long>(progress->GetObjectsWritten()));
    fflush(stderr);
    _shown = true;
  }
  void EndLine() {
    if (_shown) fprintf(stderr, "\n");
    fflush(stderr);
    _shown = false;
  }
  bool _shown = false;
};

HRESULT ImportPackage(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.size() != 1) throw QORTyxUsageError{"expects MANIFEST"};
  QORTyxHelper helper;
  HRESULT initialized = helper.Initialize(QORUnicodeString(command.args[0]));
  // What Initialize left: why the manifest could not be read, or why the
  // server did not start (which a failed import then comes down to).
  QORTyxKeepReason();
  std::string initializeReason = QORTyxReason();
  // The import itself refuses a helper that Initialize left uninitialised.
  QORUnicodeString message;
  ProgressLine* progress = new ProgressLine;
  progress->Start();
  HRESULT hr = helper.ImportKVDXFile(message);
  progress->End();
  progress->Release();
  if (FAILED(hr) && !message.IsEmpty()) QORTyxPrintValue("message", message.ToUTF8());
  QORUnicodeString report = QORPLMBatch::LastReportName();
  if (!report.IsEmpty() && QORFileExists(report)) QORTyxPrintValue("report", report.ToUTF8());
  if (FAILED(hr) && FAILED(initialized)) hr = initialized;
  if (SUCCEEDED(initialized) && initializeReason.empty()) QORTyxKeepReason();
  // The batch server is killed at process exit (Cleanup, on the exit
  // service), after main has printed the result.
  return hr;
}

}  // namespace

QORTYX_COMMAND(kImportPackage, "import-package", "MANIFEST",
               "Starts the batch server, reads the package manifest MANIFEST (the root's\n"
               "external identifier) and imports the package as a task on the server.\n"
               "Prints 'message: TEXT' with the task's return message when it failed and\n"
               "'report: PATH' with the import's report (kept until a later import's).\n"
               "On a terminal, standard error shows how many objects the import has read\n"
               "and written.\n"
               "The result is 0x80004005 for a manifest without a root or a failed task,\n"
               "or the reading's code for a manifest that cannot be read.\n"
               "The server is killed when the command ends.",
               ImportPackage);
