#include "plm/QORAdpProtectedOpener.h"

QORAdpProtectedCompletionParameters QORAdpProtectedCompletionParametersFactory::Authoring() {
  return QORAdpProtectedCompletionParameters(QorCompleteAll);
}

QORAdpProtectedCompletionParameters QORAdpProtectedCompletionParametersFactory::ElementOnly() {
  return QORAdpProtectedCompletionParameters(QorCompleteNone);
}

const QORIID& QORIAdpErrorMonitor::IID() {
  static const QORIID iid = {"QORIAdpErrorMonitor"};
  return iid;
}

HRESULT QOROmbLoadingModeRuleSet::ApplyPredefinedRules(int mode) {
  if (mode != QorLoadAll) return E_INVALIDARG;
  _mode = mode;
  return S_OK;
}

QORAdpProtectedOpener::QORAdpProtectedOpener(const QORAdpProtectedCompletionParameters& parameters,
                                             QORIAdpErrorMonitor* monitor)
    : _parameters(parameters), _pMonitor(monitor) {
  if (_pMonitor) _pMonitor->AddRef();
}

QORAdpProtectedOpener::~QORAdpProtectedOpener() {
  if (_pMonitor) _pMonitor->Release();
}

HRESULT QORAdpProtectedOpener::AddElement(QORIAdpPLMIdentificator* identificator) {
  QORPLMID plmid;
  QOR_RETURN_IF_FAILED(QORPLMID::GetPLMIDFromAdpIdentificator(identificator, plmid));
  if (plmid.IsNull()) return E_INVALIDARG;
  _elements.push_back(plmid);
  return S_OK;
}

HRESULT QORAdpProtectedOpener::CompleteAndOpen(QORPLMComponentData& data,
                                               QOROmbLifeCycleRootsBag& bag,
                                               QOROmbLoadingModeRuleSet& rules) {
  if (!data.IsEmpty()) return E_INVALIDARG;
  if (_elements.empty() || rules.Mode() == QorLoadUnset) return E_FAIL;
  QORIPLMSpace* space = nullptr;
  QOR_RETURN_IF_FAILED(QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                                               QORPLMSpaceServices::QorDuvra));
  HRESULT hr = S_OK;
  for (const QORPLMID& plmid : _elements) {
    QORIPLMComponent* object = nullptr;
    hr = space->LoadObject(plmid, _parameters.Completion(), &object);
    if (SUCCEEDED(hr)) hr = bag.InsertRoot(object);
    if (object) object->Release();
    if (FAILED(hr)) {
      if (_pMonitor) _pMonitor->OnOpenError(plmid, hr);
      break;
    }
  }
  space->Release();
  return FAILED(hr) ? hr : S_OK;
}
