// Identification operations not written yet.
#include "QORTyxHelper.h"
#include "QORTyxMappingAccess.h"

HRESULT QORTyxHelper::GetRootAdpPLMIdentificator(QORIAdpPLMIdentificator*&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::GetRootAdpPLMIdentificator(const QORUnicodeString&,
                                                 QORIAdpPLMIdentificator_var&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::OpenRoot(QOROmbLifeCycleRootsBag&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::OpenImportedPart(QORListValQORPLMID&, int, QOROmbLifeCycleRootsBag&,
                                       QORIPLMComponent_var&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::PLMIDCompletion(const QORListValQORUnicodeString&, QORListValQORPLMID&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::GetPLMIDs(QOROmxOMap<QORUnicodeString, QORPLMID>&) { return E_NOTIMPL; }

QORTyxMappingAccess::QORTyxMappingAccess(const QORUnicodeString& externalId)
    : _usExtID(externalId), _pPLMObject(nullptr) {}
QORTyxMappingAccess::QORTyxMappingAccess(QORBaseUnknown* plmObject) : _pPLMObject(plmObject) {
  if (_pPLMObject) _pPLMObject->AddRef();
}
QORTyxMappingAccess::~QORTyxMappingAccess() {
  if (_pPLMObject) _pPLMObject->Release();
  _pPLMObject = nullptr;
}
HRESULT QORTyxMappingAccess::GetPLMIdentificator(QORIAdpPLMIdentificator*&) { return E_NOTIMPL; }
HRESULT QORTyxMappingAccess::GetExternalID(QORUnicodeString&) { return E_NOTIMPL; }
HRESULT QORTyxMappingAccess::GetMappingElt(QORIDCIMpgDMTElement_var&) { return E_NOTIMPL; }
