#include <unistd.h>

#include <cstdio>

#include "QORHttpClient.h"
#include "QORTyxCommand.h"
#include "QORTyxHelper.h"

namespace {

// Shows an upload's progress on standard error, one line rewritten in place.
// The small JSON requests go without.
void ShowProgress(void*, uint64_t sent, uint64_t total) {
  if (total < 64 * 1024) return;
  fprintf(stderr, "\rupload: %llu of %llu bytes (%3.0f%%)", static_cast<unsigned long long>(sent),
          static_cast<unsigned long long>(total), total ? 100.0 * sent / total : 100.0);
  if (sent >= total) fprintf(stderr, "\n");
  fflush(stderr);
}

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
  QORTyxRejectExtra(args);

  // Progress only for a person watching: nothing when standard error is a
  // file or a pipe.
  if (isatty(2)) QORHttpClient::SetDefaultProgressCallback(&ShowProgress, nullptr);
  QORTyxHelper helper;
  QORUnicodeString objectId;
  HRESULT hr = helper.ImportIntoDuvra(importId, description, title, part, hvl, step, vkz,
                                      metadata, objectId);
  // The library's failure lines end without a line feed: end them here so
  // that the results stand on lines of their own.
  printf("\n");
  QORHttpClient::SetDefaultProgressCallback(nullptr, nullptr);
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
               "Needs QOR_SECURITY_CONTEXT. On a terminal, each upload's progress is shown\n"
               "on standard error.\n"
               "Prints 'object: ID' with the created object's identifier.",
               ImportWeb);
