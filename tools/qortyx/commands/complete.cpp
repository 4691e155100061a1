#include "QORPLMID.h"
#include "QORTyxCommand.h"
#include "QORTyxHelper.h"

namespace {

HRESULT Complete(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.empty()) throw QORTyxUsageError{"expects at least one PHYSICAL_ID"};
  QORListValQORUnicodeString physicalIds;
  for (const std::string& arg : command.args) physicalIds.Append(QORUnicodeString(arg));
  QORTyxHelper helper;
  QORListValQORPLMID plmids;
  HRESULT hr = helper.PLMIDCompletion(physicalIds, plmids);
  for (int i = 1; i <= plmids.Size(); ++i) QORTyxPrintValue("plmid", plmids[i].ToString().ToUTF8());
  return hr;
}

}  // namespace

QORTYX_COMMAND(kComplete, "complete", "PHYSICAL_ID...",
               "Completes each physical identifier (32 upper-case hexadecimal digits) into\n"
               "the PLMID of the stored object, web or package import. Prints one\n"
               "'plmid: ...' line per argument, in order; 'plmid: QORPLMID_Null' where no\n"
               "object was found or the text is not an identifier in the platform's form.",
               Complete);
