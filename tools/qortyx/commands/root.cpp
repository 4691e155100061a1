#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "plm/QORPLMID.h"

namespace {

HRESULT Root(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.size() != 1) throw QORTyxUsageError{"expects MANIFEST"};
  QORTyxHelper helper;
  HRESULT hr = helper.Initialize(QORUnicodeString(command.args[0]));
  if (FAILED(hr)) return hr;
  QORIAdpPLMIdentificator* identificator = nullptr;
  hr = helper.GetRootAdpPLMIdentificator(identificator);
  if (identificator) {
    QORPLMID plmid;
    identificator->GetPLMID(plmid);
    QORTyxPrintValue("plmid", plmid.ToString().ToUTF8());
    identificator->Release();
  }
  return hr;
}

}  // namespace

QORTYX_COMMAND(kRoot, "root", "MANIFEST",
               "Initialises the library with the package manifest MANIFEST (starting the\n"
               "batch server when none runs), then looks up the package's root through the\n"
               "mapping tables that its import wrote. Prints 'plmid: PHYSICAL_ID' of the\n"
               "root when it is found.",
               Root);
