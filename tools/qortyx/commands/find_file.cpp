#include "QORTyxCommand.h"
#include "QORTyxHelper.h"

namespace {

HRESULT FindFile(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.size() != 2) throw QORTyxUsageError{"expects DIRECTORY and EXTENSION"};
  QORTyxHelper helper;
  QORUnicodeString directory(command.args[0]);
  QORUnicodeString extension(command.args[1]);
  QORUnicodeString file;
  HRESULT hr = helper.GetFilefromDirectory(directory, extension, file);
  if (!file.IsEmpty()) QORTyxPrintValue("file", file.ToUTF8());
  if (SUCCEEDED(hr) && file.IsEmpty())
    QORTyxNote("no entry of the folder " + command.args[0] + " has a name holding '" +
               command.args[1] + "' after its first character");
  return hr;
}

}  // namespace

QORTYX_COMMAND(kFindFile, "find-file", "DIRECTORY EXTENSION",
               "Looks through DIRECTORY (not its subfolders) for the first entry whose name\n"
               "holds EXTENSION after its first character (as given, else in lower case).\n"
               "Prints 'file: PATH' when one matches (when none does, standard error says\n"
               "so and the exit status stays 0); the result is that of closing the\n"
               "directory, or 0x80004005 when it cannot be opened.",
               FindFile);
