#include <cstdio>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"

namespace {

HRESULT ImportWeb(const QORTyxCommandArgs& command) {
  std::vector<std::string> args = command.args;
  std::string importId = QORTyxTakeOption(args, "import-id", true);
  std::string title = QORTyxTakeOption(args, "title", true);
  std::string description = QORTyxTakeOption(args, "description", true);
  std::string part = QORTyxTakeOption(args, "part", true);
  std::string hvl = QORTyxTakeOption(args, "hvl", true);
  std::string step = QORTyxTakeOption(args, "step", true);
  std::string vkz = QORTyxTakeOption(args, "vkz", false);
  std::string metadata = QORTyxTakeOption(args, "metadata", true);
  if (!args.empty()) throw QORTyxUsageError{"unexpected argument '" + args[0] + "'"};

  QORTyxHelper helper;
  QORUnicodeString objectId;
  HRESULT hr = helper.ImportIntoDuvra(importId, description, title, part, hvl, step, vkz,
                                      metadata, objectId);
  // The library's failure lines end without a line feed: end them here so
  // that the results stand on lines of their own.
  printf("\n");
  if (!objectId.IsEmpty()) QORTyxPrintValue("object", objectId.ToUTF8());
  return hr;
}

}  // namespace

QORTYX_COMMAND(kImportWeb, "import-web",
               "--import-id ID --title T --description D --part F --hvl F --step F [--vkz F] "
               "--metadata F",
               "Imports a supplier part into the storage service (ImportIntoDuvra): uploads the\n"
               "part file and its visualization, then the STEP file and the optional VKZ part\n"
               "file, fingerprints them and posts the import request. The import stamp comes\n"
               "from the metadata file (comma-separated, after a heading line). The server\n"
               "comes from -WendraUrl URL or -Url URL before the command (or the environment).\n"
               "Needs QOR_SECURITY_CONTEXT.\n"
               "Prints 'object: ID' with the created object's identifier.",
               ImportWeb);
