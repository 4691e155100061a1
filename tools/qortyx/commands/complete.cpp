#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "QORTyxCatalogOutput.h"
#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "QORTyxOutput.h"
#include "plm/QORPLMID.h"
#include "store/QORPLMStore.h"

namespace {

// Each line of standard input is one identifier; a final line without its
// line feed counts, and a CR before the line feed is not part of it.
void ReadIdentifiers(QORListValQORUnicodeString& physicalIds) {
  std::string pending;
  char buffer[1 << 16];
  size_t n;
  auto take = [&](const char* text, size_t size) {
    if (size > 0 && text[size - 1] == '\r') --size;
    QORUnicodeString id;
    id.BuildFromUTF8(text, size);
    physicalIds.Append(std::move(id));
  };
  while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    const char* start = buffer;
    const char* end = buffer + n;
    while (const char* newline = static_cast<const char*>(memchr(start, '\n', end - start))) {
      if (pending.empty()) {
        take(start, newline - start);
      } else {
        pending.append(start, newline);
        take(pending.data(), pending.size());
        pending.clear();
      }
      start = newline + 1;
    }
    pending.append(start, end);
  }
  if (ferror(stdin))
    throw std::runtime_error(std::string("cannot read the identifiers: ") + strerror(errno));
  if (!pending.empty()) take(pending.data(), pending.size());
}

// The "plmid: ..." lines, written in large blocks rather than line by line
// (with --json, kept for the JSON object as any command's values).
void PrintPLMIDs(const QORListValQORPLMID& plmids) {
  if (QORTyxJsonOutput()) {
    QORTyxArrayKeys({"plmid"});
    for (int i = 1; i <= plmids.Size(); ++i) {
      const QORPLMID& plmid = plmids[i];
      std::string text = plmid.ToString().ToUTF8();
      QORTyxPrintValue("plmid", text, QORTyxTextOrNull(plmid.IsNull() ? "" : text));
    }
    return;
  }
  const size_t kBlock = 1 << 16;
  std::string out;
  out.reserve(kBlock + 64);
  for (int i = 1; i <= plmids.Size(); ++i) {
    const QORPLMID& plmid = plmids[i];
    out += "plmid: ";
    out += plmid.IsNull() ? QORPLMID::kNullText : plmid.PhysicalId();
    out += '\n';
    if (out.size() >= kBlock) {
      fwrite(out.data(), 1, out.size(), QORTyxOut());
      out.clear();
    }
  }
  fwrite(out.data(), 1, out.size(), QORTyxOut());
  fflush(QORTyxOut());
}

// Tells on standard error how many identifiers found no object, and where
// they were looked for.
void NoteMissing(const QORListValQORUnicodeString& physicalIds, const QORListValQORPLMID& plmids) {
  int missing = 0;
  std::string examples;
  for (int i = 1; i <= plmids.Size(); ++i) {
    if (!plmids[i].IsNull()) continue;
    if (++missing <= 3) examples += (missing > 1 ? ", '" : "'") + physicalIds[i].ToUTF8() + "'";
  }
  if (missing == 0) return;
  std::string what = plmids.Size() == 1 ? std::string("the identifier names")
                                        : std::to_string(missing) + " of " +
                                              std::to_string(plmids.Size()) + " identifiers name";
  QORTyxNote(what + " no object in the store " +
             QORPLMStore::ShownName(QORPLMStore::DefaultName()) + ": " + examples +
             (missing > 3 ? ", ..." : ""));
}

HRESULT Complete(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.empty()) throw QORTyxUsageError{"expects at least one PHYSICAL_ID, or -"};
  bool fromInput = command.args.size() == 1 && command.args[0] == "-";
  QORListValQORUnicodeString physicalIds;
  if (fromInput) {
    ReadIdentifiers(physicalIds);
  } else {
    for (const std::string& arg : command.args) {
      if (arg == "-") throw QORTyxUsageError{"- stands alone: it reads every identifier"};
      physicalIds.Append(QORUnicodeString(arg));
    }
  }
  QORTyxHelper helper;
  QORListValQORPLMID plmids;
  HRESULT hr = helper.PLMIDCompletion(physicalIds, plmids);
  PrintPLMIDs(plmids);
  if (SUCCEEDED(hr)) NoteMissing(physicalIds, plmids);
  return hr;
}

}  // namespace

QORTYX_COMMAND(kComplete, "complete", "PHYSICAL_ID... | -",
               "Completes each physical identifier (32 upper-case hexadecimal digits) into\n"
               "the PLMID of the stored object, web or package import. With -, reads the\n"
               "identifiers from standard input instead, one a line (a CR before the line\n"
               "feed is dropped; an empty line is an identifier that completes to nothing).\n"
               "Prints one 'plmid: ...' line per identifier, in order; 'plmid: QORPLMID_Null'\n"
               "(null with --json) where no object was found or the text is not an\n"
               "identifier in the platform's form; how many found nothing is told on\n"
               "standard error, and the exit status stays 0.",
               Complete);
