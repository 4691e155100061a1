#include "plm/QORPLMServices.h"

#include <algorithm>
#include <string>
#include <vector>

#include "plm/QORPLMMeta.h"
#include "plm/QORPLMSpaceServices.h"
#include "system/QORFailureReasons.h"

namespace {

class QORPLMOpenServices : public QORImplements<QORIPLMOpen> {
  QOR_PLM_DECLARE_META()

  HRESULT CanOpen(QORIAdpPLMIdentificator* identificator) override {
    QORPLMID plmid;
    QOR_RETURN_IF_FAILED(QORPLMID::GetPLMIDFromAdpIdentificator(identificator, plmid));
    QORIPLMComponent* object = nullptr;
    HRESULT hr = Load(plmid, QorCompleteNone, object);
    if (object) object->Release();
    if (hr == QOR_E_PLM_NOT_FOUND) return S_FALSE;
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT OpenOne(QORIAdpPLMIdentificator* identificator, QORKDRNavOpenParameters& parameters,
                  QORIPLMComponent*& object) override {
    object = nullptr;
    QORPLMID plmid;
    QOR_RETURN_IF_FAILED(QORPLMID::GetPLMIDFromAdpIdentificator(identificator, plmid));
    return Load(plmid, CompletionOf(parameters), object);
  }

  HRESULT Open(QORListPtrQORIAdpPLMIdentificator& identificators,
               QORListPtrQORIAdpPLMIdentificator& focus, QORKDRNavOpenParameters& parameters,
               QORListValQORString& messages, QORString& lastError,
               QORListPtrQORBaseUnknown& opened, bool inSession, bool interactive) override {
    if (identificators.IsEmpty() || !inSession || interactive) return E_INVALIDARG;
    int completion = CompletionOf(parameters);
    std::vector<QORIPLMComponent*> objects;  // in list order; null where not opened
    HRESULT result = S_OK;
    for (int i = 1; i <= identificators.Size(); ++i) {
      QORIPLMComponent* object = nullptr;
      HRESULT hr = E_INVALIDARG;
      QORPLMID plmid;
      if (identificators[i] && SUCCEEDED(identificators[i]->GetPLMID(plmid)))
        hr = Load(plmid, completion, object);
      if (FAILED(hr)) {
        std::string line = "entry " + std::to_string(i) + ": " +
                           (plmid.IsNull() ? std::string("no identificator")
                                           : "cannot open " + plmid.PhysicalId());
        messages.Append(QORString(line.c_str()));
        lastError = QORString(line.c_str());
        // A null PLMID is what a completion gives for an identifier that
        // names no stored object: it is not found, as an unknown one is.
        QORFailureReasons::Record(
            QorFailureNavigation, hr == E_INVALIDARG ? QOR_E_PLM_NOT_FOUND : hr,
            "cannot open entry " + std::to_string(i) + " of the list: " +
                (plmid.IsNull() ? std::string("its PLMID names no stored object")
                                : "no stored object has the identifier " + plmid.PhysicalId()));
        if (hr != E_INVALIDARG && hr != QOR_E_PLM_NOT_FOUND) {  // the store failed
          for (QORIPLMComponent* o : objects)
            if (o) o->Release();
          return hr;
        }
        result = E_FAIL;
      }
      objects.push_back(object);
    }
    // The session space holds every loaded object, so the list can borrow
    // them once the load references are given back.
    std::vector<QORIPLMComponent*> order;
    for (int f = 1; f <= focus.Size(); ++f)
      for (int i = 1; i <= identificators.Size(); ++i)
        if (identificators[i] == focus[f] && objects[i - 1]) order.push_back(objects[i - 1]);
    for (QORIPLMComponent* o : objects)
      if (o) order.push_back(o);
    std::vector<QORIPLMComponent*> listed;
    for (QORIPLMComponent* o : order)
      if (std::find(listed.begin(), listed.end(), o) == listed.end()) {
        listed.push_back(o);
        opened.Append(o);
      }
    for (QORIPLMComponent* o : objects)
      if (o) o->Release();
    return result;
  }

 private:
  static int CompletionOf(const QORKDRNavOpenParameters& parameters) {
    return (parameters.GetModeValue() & QORKDRNavOpenParameters::QorOpenWithCompletion)
               ? QorCompleteAll
               : QorCompleteNone;
  }

  static HRESULT Load(const QORPLMID& plmid, int completion, QORIPLMComponent*& object) {
    QORIPLMSpace* space = nullptr;
    QOR_RETURN_IF_FAILED(QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                                                 QORPLMSpaceServices::QorDuvra));
    HRESULT hr = space->LoadObject(plmid, completion, &object);
    space->Release();
    return hr;
  }
};

QOR_PLM_DEFINE_META(QORPLMOpenServices)

struct OpenSlot {
  QORIPLMOpen* replacement = nullptr;
  ~OpenSlot() {
    if (replacement) replacement->Release();
  }
};

OpenSlot& Slot() {
  static OpenSlot slot;
  return slot;
}

}  // namespace

const QORIID& QORIPLMOpen::IID() {
  static const QORIID iid = {"QORIPLMOpen"};
  return iid;
}

HRESULT QORPLMServices::GetOpenServices(QORIPLMOpen*& open) {
  if (Slot().replacement) {
    open = Slot().replacement;
    open->AddRef();
    return S_OK;
  }
  open = CreateDefaultOpenServices();
  return S_OK;
}

void QORPLMServices::SetOpenServicesForTests(QORIPLMOpen* open) {
  if (open) open->AddRef();
  if (Slot().replacement) Slot().replacement->Release();
  Slot().replacement = open;
}

QORIPLMOpen* QORPLMServices::CreateDefaultOpenServices() { return new QORPLMOpenServices(); }
