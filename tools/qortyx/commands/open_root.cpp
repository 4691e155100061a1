#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "QORTyxPrintObjects.h"
#include "plm/QOROmbLifeCycleRootsBag.h"

namespace {

HRESULT OpenRootCommand(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.size() != 1) throw QORTyxUsageError{"expects MANIFEST"};
  QORTyxArrayKeys({"opened", "loaded"});
  QORTyxHelper helper;
  HRESULT hr = helper.Initialize(QORUnicodeString(command.args[0]));
  if (FAILED(hr)) return hr;
  QOROmbLifeCycleRootsBag bag;
  hr = helper.OpenRoot(bag);
  for (int i = 1; i <= bag.Size(); ++i) {
    QORIPLMComponent* root = QORCast<QORIPLMComponent>(bag.GetRoot(i));
    if (root) QORTyxPrintComponent("opened", root);
  }
  QORTyxPrintSession();
  return hr;
}

}  // namespace

QORTYX_COMMAND(kOpenRoot, "open-root", "MANIFEST",
               "Initialises the library with the package manifest MANIFEST, looks up the\n"
               "package's root through the mapping tables and opens it with everything it\n"
               "aggregates. Prints 'opened: PLMID TYPE NAME' for the root and\n"
               "'loaded: PLMID TYPE NAME' for each object now in the session.",
               OpenRootCommand);
