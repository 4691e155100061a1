#include "plm/QORPLMComponent.h"

const QORIID& QORIPLMComponent::IID() {
  static const QORIID iid = {"QORIPLMComponent"};
  return iid;
}

QOR_PLM_DEFINE_META(QORPLMObject)

HRESULT QORPLMObject::GetAdpIdentificator(QORIAdpPLMIdentificator*& identificator) {
  return QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(_record.physicalId, _record.type),
                                                identificator);
}

HRESULT QORPLMObject::GetPLMID(QORPLMID& plmid) {
  plmid = QORPLMID(_record.physicalId, _record.type);
  return S_OK;
}

HRESULT QORPLMObject::GetType(QORUnicodeString& type) {
  type = _record.type;
  return S_OK;
}

HRESULT QORPLMObject::GetName(QORUnicodeString& name) {
  name = _record.name;
  return S_OK;
}
