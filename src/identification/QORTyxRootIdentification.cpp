// Root identification: the identificator of the imported package's root,
// through the mapping tables.
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "QORTyxMappingAccess.h"
#include "plm/QORPLMID.h"
#include "system/QORFailureReasons.h"

namespace {

// The identificator mapped to "externalId", or null; its reference goes to
// the caller.
HRESULT LookUpRoot(const QORUnicodeString& externalId, QORIAdpPLMIdentificator*& identificator) {
  QORTyxMappingAccess access(externalId);
  QORIAdpPLMIdentificator* found = nullptr;
  HRESULT hr = access.GetPLMIdentificator(found);
  identificator = found;
  // The reason's code tells a caller the kind: nothing mapped, unless the
  // lookup itself failed (the store, say).
  if (!found)
    QORFailureReasons::Record(QorFailureLibrary,
                              FAILED(hr) && hr != E_INVALIDARG ? hr : QOR_E_MPG_NOT_MAPPED,
                              "no object is mapped to the package root '" + externalId.ToUTF8() +
                                  "': the package has not been imported into this store");
  return hr;
}

// A helper without a root's external identifier: no manifest was read, or
// its root has no UniqueID with an External attribute.
HRESULT NoExternalId() {
  QORFailureReasons::Record(QorFailureLibrary, E_FAIL,
                            "no external identifier of a package root is known: the manifest "
                            "was not read, or its root has no UniqueID with an External "
                            "attribute");
  return E_FAIL;
}

}  // namespace

HRESULT QORTyxHelper::GetRootAdpPLMIdentificator(QORIAdpPLMIdentificator*& identificator) try {
  TyxBeginOperation();
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::GetRootAdpPLMIdentificator === in ===\n");
  if (identificator) return E_INVALIDARG;
  if (_usExternalID.GetLengthInChar() < 1) return NoExternalId();
  return LookUpRoot(_usExternalID, identificator);
} catch (...) {
  return TyxResultOfException();
}

HRESULT QORTyxHelper::GetRootAdpPLMIdentificator(const QORUnicodeString& manifestPath,
                                                 QORIAdpPLMIdentificator_var& identificator) try {
  TyxBeginOperation();
  s_QORTyxTrace.TraPrint(
      "=== QORTyxHelper::GetRootAdpPLMIdentificator with 2 arguments === PLEASE USE "
      "GetRootAdpPLMIdentificator with 1 argument instead ! ===\n");
  // Whether this works shows in the external identifier it leaves.
  if (_usExternalID.GetLengthInChar() < 1) Initialize(manifestPath);
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::GetRootAdpPLMIdentificator === in ===\n");
  HRESULT hr = E_FAIL;
  QORIAdpPLMIdentificator* found = nullptr;
  if (_usExternalID.GetLengthInChar() >= 1) hr = LookUpRoot(_usExternalID, found);
  identificator = found;
  if (found) found->Release();
  return hr;
} catch (...) {
  return TyxResultOfException();
}
