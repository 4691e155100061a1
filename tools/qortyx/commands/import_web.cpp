#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "QORTyxImportList.h"
#include "http/QORHttpClient.h"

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

const char* const kPartOptions[] = {"--import-id", "--title", "--description", "--part",
                                    "--hvl",       "--step",  "--vkz",         "--metadata"};

// Whether "arg" is the option "option", as "--name" or "--name=VALUE".
bool IsOption(const std::string& arg, const char* option) {
  return arg.substr(0, arg.find('=')) == option;
}

// "--list FILE [--jobs N]": the parts of a list, N at once.
HRESULT ImportList(std::vector<std::string>& args, const std::string& list) {
  std::string jobsText = QORTyxTakeOption(args, "jobs", false);
  for (const std::string& arg : args)
    for (const char* option : kPartOptions)
      if (IsOption(arg, option))
        throw QORTyxUsageError{std::string("with --list the list gives each part: ") + option +
                               " is not taken"};
  QORTyxRejectExtra(args);
  int jobs = 4;
  if (!jobsText.empty()) {
    size_t used = 0;
    try {
      jobs = std::stoi(jobsText, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != jobsText.size() || jobs < 1 || jobs > 256)
      throw QORTyxUsageError{"--jobs is a number from 1 to 256"};
  }
  return QORTyxImportList(list, jobs);
}

HRESULT ImportWeb(const QORTyxCommandArgs& command) {
  std::vector<std::string> args = command.args;
  // The worker of a list import (started by the list import itself).
  if (args.size() == 1 && args[0] == "--worker") return QORTyxRunImportWorker();
  std::string list = QORTyxTakeOption(args, "list", false);
  if (!list.empty()) return ImportList(args, list);
  if (std::any_of(args.begin(), args.end(),
                  [](const std::string& arg) { return IsOption(arg, "--jobs"); }))
    throw QORTyxUsageError{"--jobs goes with --list"};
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
               "--metadata F | --list FILE [--jobs N]",
               "Imports a supplier part into the storage service (ImportIntoDuvra): uploads the\n"
               "part file and its visualization, then the STEP file and the optional VKZ part\n"
               "file, fingerprints them and posts the import request. The import stamp comes\n"
               "from the metadata file (comma-separated, after a heading line). The server\n"
               "comes from -WendraUrl URL or -Url URL before the command (or the environment).\n"
               "Needs QOR_SECURITY_CONTEXT. On a terminal, each upload's progress is shown\n"
               "on standard error.\n"
               "Prints 'object: ID' with the created object's identifier.\n"
               "\n"
               "--list FILE imports every part of a CSV list (RFC 4180): a heading line, then\n"
               "one part a line: import identifier, title, description, part file,\n"
               "visualization file, STEP file, VKZ part file (may be empty), metadata file;\n"
               "relative paths from the list's folder. The list is checked first: a missing\n"
               "column, a file that is not there or an identifier listed twice is told with\n"
               "its line, and nothing is sent (0x80070057). --jobs N (default 4) parts are\n"
               "imported at once, each by a worker process. A part whose identifier is\n"
               "already in the store is skipped, so a list run again (after a kill, say)\n"
               "imports only what is left. One line a part as it ends: 'imported: ID OBJECT',\n"
               "'skipped: ID OBJECT already in the store' or 'failed: ID line N (CODE):\n"
               "REASON'; on a terminal a progress line on standard error; at the end\n"
               "'summary: N parts: I imported, S skipped, F failed' and each failure again.\n"
               "The result is 0x80004005 when a part failed. With --json, one JSON object a\n"
               "part, then one with the counts.",
               ImportWeb);
