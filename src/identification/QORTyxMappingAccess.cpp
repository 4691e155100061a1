// QORTyxMappingAccess: an external identifier (or a PLM object) resolved
// through the platform's mapping tables.
#include "QORTyxMappingAccess.h"

#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "mapping/QORDCIMpgServices.h"
#include "plm/QOROmx.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMID.h"
#include "system/QORBinary.h"
#include "system/QORFailureReasons.h"
#include "system/QORString.h"

namespace {

const QORDCIMpgMappingClient kMappingClient = 0;
const QORDCIMpgMappingMaster kMappingMaster = 2;
const char* const kComponentType = "KVDXXML";

// Every environment of the module carries this name: the package import
// writes its mapping rows under it. Its narrow form is made with it, so that
// lookups on several threads only ever read it.
const QORUnicodeString& EnvironmentName() {
  static const QORUnicodeString name("OrvaneFakeInternalContext");
  static const bool narrowMade = name.ConvertToChar() != nullptr;
  (void)narrowMade;
  return name;
}

// Keeps why a lookup failed with "hr" (nothing for a success code, which
// ends a lookup without a value but is no failure), and gives "hr".
HRESULT LookupFailure(HRESULT hr, const std::string& why) {
  QORFailureReasons::Record(QorFailureLibrary, hr, why);
  return hr;
}

// What was looked up, for the reasons: "the external identifier 'X'" or
// "the PLM object".
std::string LookedUp(const QORUnicodeString& externalId) {
  return externalId.GetLengthInByte() > 0 ? "the external identifier '" + externalId.ToUTF8() + "'"
                                          : std::string("the PLM object");
}

const char* ImplName(QORBaseUnknown* object) {
  QORBaseUnknown* impl = object ? object->GetImpl(0) : nullptr;
  return impl ? impl->IsA() : "";
}

// The PLM side's component of "plmObject", made from its identificator's
// PLMID; null when a step fails. The creating call's result goes to "hr",
// which a step failing before it leaves as it was.
QORIDCIMpgComponent_var CreateQ9ComponentOf(QORBaseUnknown* plmObject, HRESULT& hr) {
  QORIPLMComponent_var plmComponent(QORCast<QORIPLMComponent>(plmObject));
  if (!plmComponent) return nullptr;
  QORIAdpPLMIdentificator* given = nullptr;
  HRESULT got = plmComponent->GetAdpIdentificator(given);
  QORIAdpPLMIdentificator_var identificator(given, QORAdopt);
  QORPLMID plmid;
  if (FAILED(got) || !identificator ||
      FAILED(QORPLMID::GetPLMIDFromAdpIdentificator(identificator, plmid)))
    return nullptr;
  QORIDCIMpgComponent* created = nullptr;
  hr = QORDCIMpgServices::CreateQ9Component(plmid, created);
  return QORIDCIMpgComponent_var(created, QORAdopt);
}

// The component to look up: of the external identifier's bytes when there is
// one, else of the PLM object. The creating call's result goes to "hr".
QORIDCIMpgComponent_var CreateComponent(const QORUnicodeString& externalId,
                                        QORBaseUnknown* plmObject, HRESULT& hr) {
  if (externalId.GetLengthInByte() <= 0)
    return plmObject ? CreateQ9ComponentOf(plmObject, hr) : nullptr;
  QORBinary identifier(externalId.ConvertToChar(),
                       static_cast<size_t>(externalId.GetLengthInByte()));
  QORIDCIMpgComponent* created = nullptr;
  hr = QORDCIMpgServices::CreateProviderComponent(identifier, QORString(kComponentType), created);
  return QORIDCIMpgComponent_var(created, QORAdopt);
}

// Hands "component" to "manager", loads and solves the mapping, and gives
// the component's element in "element" when its data was loaded from the
// store. Returns S_OK then, else the element's lookup result or E_FAIL (the
// element is released before the caller ends the mapping).
HRESULT FindLoadedElement(QORIDCIMpgManager& manager, const QORIDCIMpgComponent_var& component,
                          const QORUnicodeString& externalId, QORIDCIMpgDMTElement_var& element) {
  s_QORTyxTrace.TraPrint(
      "=== QORTyxMappingAccess::GetPLMIdentificator === CreateProviderComponent OK <%s> ===\n",
      ImplName(component));
  QORListValQORIDCIMpgComponent_var components;
  components.Append(component);
  manager.AddComponents(components);

  s_QORTyxTrace.TraPrint(
      "=== QORTyxMappingAccess::GetPLMIdentificator === calling LoadMapping ===\n");
  manager.LoadMapping();
  manager.SolveMapping();

  QORIDCIMpgDMTElement* given = nullptr;
  HRESULT hr = manager.GetDMTElementFromComponent(component, given);
  QORIDCIMpgDMTElement_var found(given, QORAdopt);
  if (!found) {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxMappingAccess::GetPLMIdentificator === FAILED to GetDMTElementFromComponent  "
        "===\n");
    return LookupFailure(hr, "no object is mapped to " + LookedUp(externalId) +
                                 ": no package that holds it has been imported into this store");
  }
  s_QORTyxTrace.TraPrint(
      "=== QORTyxMappingAccess::GetPLMIdentificator === Found GetDMTElementFromComponent :-)  "
      "<%s> ===\n",
      ImplName(found));
  bool loaded = false;
  found->IsLoadedFromPersistency(loaded);
  if (!loaded) {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxMappingAccess::GetPLMIdentificator === could not correctly Load Mapping "
        "data from persistency :-(  ===\n");
    return LookupFailure(E_FAIL, "the mapping of " + LookedUp(externalId) +
                                     " is not complete in the store (a package import that "
                                     "did not finish?)");
  }
  element = found;
  return S_OK;
}

}  // namespace

QORTyxMappingAccess::QORTyxMappingAccess(const QORUnicodeString& externalId)
    : _usExtID(externalId), _pPLMObject(nullptr) {}

QORTyxMappingAccess::QORTyxMappingAccess(QORBaseUnknown* plmObject) : _pPLMObject(plmObject) {
  if (_pPLMObject) _pPLMObject->AddRef();
}

QORTyxMappingAccess::~QORTyxMappingAccess() {
  if (_pPLMObject) {
    _pPLMObject->Release();
    _pPLMObject = nullptr;
  }
}

// What the mapping services hand out is held by smart pointers that take its
// reference over: the component, the manager and the environment go in that
// order, the reverse of their making, after the mapping has ended.
HRESULT QORTyxMappingAccess::GetMappingElt(QORIDCIMpgDMTElement_var& element) {
  s_QORTyxTrace.TraPrint("=== QORTyxMappingAccess::GetMappingElt === IN ===\n");
  if (_usExtID.GetLengthInByte() <= 0 && !_pPLMObject)
    return LookupFailure(E_FAIL,
                         "nothing to look up in the mapping tables: neither an external "
                         "identifier nor a PLM object was given");

  QORIDCIMpgEnvironment* createdEnvironment = nullptr;
  HRESULT hr = QORDCIMpgServices::CreateMappingEnvironment(kMappingClient, kMappingMaster,
                                                           createdEnvironment);
  QORIDCIMpgEnvironment_var environment(createdEnvironment, QORAdopt);
  if (!environment) return LookupFailure(hr, "the mapping environment could not be created");
  s_QORTyxTrace.TraPrint(
      "=== QORTyxMappingAccess::GetPLMIdentificator === setting <%s> as Name of "
      "QORIDCIMpgEnvironment ===\n",
      EnvironmentName().ConvertToChar());
  environment->SetName(EnvironmentName());

  QORIDCIMpgManager* createdManager = nullptr;
  hr = QORDCIMpgServices::CreateMappingManager(environment, createdManager);
  QORSmartPtr<QORIDCIMpgManager> manager(createdManager, QORAdopt);
  if (!manager) return LookupFailure(hr, "the mapping manager could not be created");
  s_QORTyxTrace.TraPrint(
      "=== QORTyxMappingAccess::GetPLMIdentificator === CreateMappingManager OK try "
      "CreateProviderComponent from <%s> ===\n",
      _usExtID.ConvertToChar());

  QORIDCIMpgComponent_var component = CreateComponent(_usExtID, _pPLMObject, hr);
  if (component) {
    hr = FindLoadedElement(*manager, component, _usExtID, element);
  } else {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxMappingAccess::GetPLMIdentificator === FAILED to "
        "CreateComponentFromExposedIdentifier :-( ===\n");
    LookupFailure(hr, LookedUp(_usExtID) + " gives no component of the mapping tables");
  }
  manager->EndMapping();
  return hr;
}

HRESULT QORTyxMappingAccess::GetPLMIdentificator(QORIAdpPLMIdentificator*& identificator) try {
  TyxBeginOperation();
  HRESULT hr = E_INVALIDARG;
  if (identificator)
    return LookupFailure(hr, "GetPLMIdentificator was given an identificator already set");
  if (_usExtID.GetLengthInByte() <= 0)
    return LookupFailure(hr, "GetPLMIdentificator needs an external identifier to look up");

  // Only the element matters: a failed lookup leaves none (and says why).
  QORIDCIMpgDMTElement_var element;
  GetMappingElt(element);
  if (!element) return LookupFailure(E_INVALIDARG, "no mapping element for " + LookedUp(_usExtID));

  QORIDCIMpgComponent* given = nullptr;
  hr = element->GetM1Component(given);
  QORIDCIMpgComponent_var m1(given, QORAdopt);
  if (m1)
    s_QORTyxTrace.TraPrint(
        "=== QORTyxMappingAccess::GetPLMIdentificator === GetM1Component has Found <%s> ===\n",
        ImplName(m1));
  QORIDCIMpgQ9Component_var q9(QORCast<QORIDCIMpgQ9Component>(m1.get()));
  if (!q9) {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxMappingAccess::GetPLMIdentificator === FAILED to QORIDCIMpgQ9Component :-(  "
        "===\n");
    return LookupFailure(hr,
                         "the object mapped to " + LookedUp(_usExtID) + " is not a PLM component");
  }

  s_QORTyxTrace.TraPrint(
      "=== QORTyxMappingAccess::GetPLMIdentificator === Found QORIDCIMpgQ9Component :-) ===\n");
  QORPLMID plmid;
  hr = q9->GetPLMID(plmid);
  if (FAILED(hr))
    return LookupFailure(hr,
                         "the object mapped to " + LookedUp(_usExtID) + " has no PLM identifier");

  QORIAdpPLMIdentificator* found = nullptr;
  hr = QORPLMID::GetAdpIdentificatorFromPLMID(plmid, found);
  if (FAILED(hr)) {
    if (found) found->Release();
    return LookupFailure(hr, "the object mapped to " + LookedUp(_usExtID) + " (" +
                                 plmid.ToString().ToUTF8() + ") cannot be identified");
  }
  s_QORTyxTrace.TraPrint(
      "=== QORTyxMappingAccess::GetPLMIdentificator === Found QORIAdpPLMIdentificator !!! :-) "
      "===\n");
  identificator = found;
  return hr;
} catch (...) {
  return TyxResultOfException();
}

HRESULT QORTyxMappingAccess::GetExternalID(QORUnicodeString& externalId) try {
  TyxBeginOperation();
  s_QORTyxTrace.TraPrint("=== QORTyxMappingAccess::GetExternalID === NYI :-( ===\n");
  QORIDCIMpgDMTElement_var element;
  GetMappingElt(element);
  if (element) {
    QORIDCIMpgComponent_var provider;
    element->GetM2Component(provider);
    if (provider) {
      QORBinary identifier;
      if (SUCCEEDED(provider->GetIdentifier(identifier)))
        externalId = QOROmx::BinaryToHex(identifier, 0);
    }
  }
  return LookupFailure(E_NOTIMPL,
                       "QORTyxMappingAccess::GetExternalID is not implemented (it may still give "
                       "the mapped identifier in hexadecimal)");
} catch (...) {
  return TyxResultOfException();
}
