// Opening imported objects in the session: the package's root into a roots
// bag, found in the session or loaded; a list of imported objects through
// the open services.
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "plm/QORAdpProtectedOpener.h"
#include "plm/QORKDRNavOpenParameters.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMID.h"
#include "plm/QORPLMServices.h"
#include "plm/QORPLMSpaceServices.h"

namespace {

const unsigned int kOpenModeWithCompletion = 0x04204820u;  // open mode 1
const unsigned int kOpenModeObjectsOnly = 0x00204820u;     // open mode 2

void ReleaseAll(QORListPtrQORIAdpPLMIdentificator& identificators) {
  for (int i = 1; i <= identificators.Size(); ++i)
    if (identificators[i]) identificators[i]->Release();
  identificators.RemoveAll();
}

}  // namespace

HRESULT QORTyxHelper::OpenRoot(QOROmbLifeCycleRootsBag& bag) try {
  TyxBeginOperation();
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::OpenRoot === in ===\n");
  if (_uXMLPath.IsEmpty()) return E_FAIL;
  // The root's lookup, whose result is not used: no identificator, no root.
  QORIAdpPLMIdentificator* identificator = nullptr;
  GetRootAdpPLMIdentificator(identificator);
  if (!identificator) return E_FAIL;

  s_QORTyxTrace.TraPrint("=== QORTyxHelper::OpenRoot === Search object in TOS ===\n");
  QORIPLMSpace* space = nullptr;
  QORBaseUnknown* object = nullptr;
  bool found = false;
  if (SUCCEEDED(QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                                        QORPLMSpaceServices::QorDuvra)) &&
      space) {
    HRESULT located =
        space->LocateObject(identificator, CLSID_QORBaseUnknown, reinterpret_cast<void**>(&object));
    found = SUCCEEDED(located) && object;
  }

  HRESULT hr;
  if (found) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::OpenRoot === object found in TOS ===\n");
    hr = bag.InsertRoot(object);
  } else {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxHelper::OpenRoot === object NOT found in TOS => Load it ===\n");
    QORAdpProtectedOpener opener(QORAdpProtectedCompletionParametersFactory::Authoring(), nullptr);
    hr = opener.AddElement(identificator);
    if (SUCCEEDED(hr)) {
      QOROmbLoadingModeRuleSet rules;
      rules.ApplyPredefinedRules(QorLoadAll);
      QORPLMComponentData data;
      hr = opener.CompleteAndOpen(data, bag, rules);
    }
  }

  identificator->Release();
  if (object) object->Release();
  if (space) space->Release();
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::OpenRoot === out ===\n");
  return hr;
} catch (...) {
  return TyxResultOfException();
}

HRESULT QORTyxHelper::OpenImportedPart(QORListValQORPLMID& plmids, int mode,
                                       QOROmbLifeCycleRootsBag&,
                                       QORIPLMComponent_var& component) try {
  TyxBeginOperation();
  // Only modes 1 and 2 have an open-mode value, and the open service needs
  // a first identificator to focus on.
  if ((mode != 1 && mode != 2) || plmids.IsEmpty()) return E_INVALIDARG;
  unsigned int modeValue = mode == 1 ? kOpenModeWithCompletion : kOpenModeObjectsOnly;

  // A PLMID without an identificator keeps its place as a null entry.
  QORListPtrQORIAdpPLMIdentificator identificators;
  for (int i = 1; i <= plmids.Size(); ++i) {
    QORIAdpPLMIdentificator* identificator = nullptr;
    QORPLMID::GetAdpIdentificatorFromPLMID(plmids[i], identificator);
    identificators.Append(identificator);
  }

  QORIPLMOpen* open = nullptr;
  HRESULT hr = QORPLMServices::GetOpenServices(open);
  if (FAILED(hr) || !open) {
    ReleaseAll(identificators);
    return hr;
  }

  QORListValQORString messages;
  QORString lastError;
  QORKDRNavOpenParameters parameters;
  parameters.SetModeValue(modeValue);
  QORListPtrQORIAdpPLMIdentificator focus;
  focus.Append(identificators[1]);
  QORListPtrQORBaseUnknown opened;
  hr = open->Open(identificators, focus, parameters, messages, lastError, opened, true, false);
  if (!opened.IsEmpty()) component = QORCast<QORIPLMComponent>(opened[1]);

  open->Release();
  // The open service keeps its own references to what it holds on to.
  ReleaseAll(identificators);
  return hr;
} catch (...) {
  return TyxResultOfException();
}
