#include "QORTyxCommand.h"
#include "QORTyxHelper.h"

namespace {

HRESULT ImportPackage(const QORTyxCommandArgs& command) {
  if (command.args.size() != 1) throw QORTyxUsageError{"expects MANIFEST"};
  QORTyxHelper helper;
  HRESULT hr = helper.Initialize(QORUnicodeString(command.args[0]));
  if (FAILED(hr)) return hr;
  QORUnicodeString message;
  hr = helper.ImportKVDXFile(message);
  if (FAILED(hr) && !message.IsEmpty()) QORTyxPrintValue("message", message.ToUTF8());
  // The batch server is killed at process exit (Cleanup, on the exit
  // service), after main has printed the result.
  return hr;
}

}  // namespace

QORTYX_COMMAND(kImportPackage, "import-package", "MANIFEST",
               "Starts the batch server, reads the package manifest MANIFEST (the root's\n"
               "external identifier) and imports the package as a task on the server.\n"
               "Prints 'message: TEXT' with the task's return message when it failed;\n"
               "the result is 0x80004005 for a manifest without a root or a failed task.\n"
               "The server is killed when the command ends.",
               ImportPackage);
