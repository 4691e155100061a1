#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "QORTyxPrintObjects.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QORPLMComponent.h"

namespace {

HRESULT Open(const QORTyxCommandArgs& command) {
  std::vector<std::string> args = command.args;
  std::string mode = QORTyxTakeOption(args, "mode", true);
  if (mode != "1" && mode != "2") throw QORTyxUsageError{"--mode is 1 or 2"};
  QORTyxRejectOptions(args);
  QORTyxArrayKeys({"opened", "loaded"});
  if (args.empty()) throw QORTyxUsageError{"expects at least one PLMID"};

  // The PLMIDs of the texts, as a caller gets them: through completion.
  QORTyxHelper helper;
  QORListValQORUnicodeString texts;
  for (const std::string& arg : args) texts.Append(QORUnicodeString(arg));
  QORListValQORPLMID plmids;
  helper.PLMIDCompletion(texts, plmids);
  // A completion that could not read the store leaves null PLMIDs behind: its
  // reason, not the open's "names no stored object", is why the open fails.
  if (!QORTyxReason().empty()) QORTyxKeepReason();

  QOROmbLifeCycleRootsBag bag;
  QORIPLMComponent_var component;
  HRESULT hr = helper.OpenImportedPart(plmids, mode == "1" ? 1 : 2, bag, component);
  if (component) QORTyxPrintComponent("opened", component);
  QORTyxPrintSession();
  return hr;
}

}  // namespace

QORTYX_COMMAND(kOpen, "open", "--mode 1|2 PLMID...",
               "Opens the stored objects PLMID... (32 upper-case hexadecimal digits each)\n"
               "into the session: mode 1 with everything they aggregate, mode 2 the objects\n"
               "alone. Prints 'opened: PLMID TYPE NAME' for the first object opened and\n"
               "'loaded: PLMID TYPE NAME' for each object now in the session.",
               Open);
