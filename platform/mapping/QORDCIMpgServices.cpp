#include "mapping/QORDCIMpgServices.h"

#include <memory>
#include <string>
#include <vector>

#include "plm/QORPLMMeta.h"
#include "store/QORPLMObjects.h"

namespace {

const char* const kQ9Type = "Q9";

// ---- Environment ------------------------------------------------------------

class QORDCIMpgEnvironmentImpl : public QORImplements<QORIDCIMpgEnvironment> {
  QOR_PLM_DECLARE_META()
  HRESULT SetName(const QORUnicodeString& name) override {
    _name = name;
    return S_OK;
  }
  HRESULT GetName(QORUnicodeString& name) override {
    name = _name;
    return S_OK;
  }

 private:
  QORUnicodeString _name;
};
QOR_PLM_DEFINE_META(QORDCIMpgEnvironmentImpl)

// ---- Components -------------------------------------------------------------

class QORDCIMpgProviderComponent : public QORImplements<QORIDCIMpgComponent> {
  QOR_PLM_DECLARE_META()
  QORDCIMpgProviderComponent(const std::string& externalId, const std::string& type)
      : _externalId(externalId), _type(type) {}
  HRESULT GetComponentType(QORString& type) override {
    type = QORString(_type);
    return S_OK;
  }
  HRESULT GetIdentifier(QORBinary& identifier) override {
    identifier.Assign(_externalId.data(), _externalId.size());
    return S_OK;
  }
  const std::string& ExternalId() const { return _externalId; }
  const std::string& Type() const { return _type; }

 private:
  std::string _externalId;
  std::string _type;
};
QOR_PLM_DEFINE_META(QORDCIMpgProviderComponent)

class QORDCIMpgQ9ComponentImpl : public QORImplements<QORIDCIMpgQ9Component> {
  QOR_PLM_DECLARE_META()
  explicit QORDCIMpgQ9ComponentImpl(const QORPLMID& plmid) : _plmid(plmid) {}
  HRESULT GetComponentType(QORString& type) override {
    type = QORString(kQ9Type);
    return S_OK;
  }
  HRESULT GetIdentifier(QORBinary& identifier) override {
    QORPLMID_Any any;
    QOR_RETURN_IF_FAILED(any.FromString(QORUnicodeString(_plmid.PhysicalId())));
    identifier.Assign(any.Bytes().data(), any.Bytes().size());
    return S_OK;
  }
  HRESULT GetPLMID(QORPLMID& plmid) override {
    plmid = _plmid;
    return S_OK;
  }

 private:
  QORPLMID _plmid;
};
QOR_PLM_DEFINE_META(QORDCIMpgQ9ComponentImpl)

// ---- Elements ---------------------------------------------------------------

class QORDCIMpgDMTElementImpl : public QORImplements<QORIDCIMpgDMTElement> {
  QOR_PLM_DECLARE_META()
  QORDCIMpgDMTElementImpl(QORIDCIMpgComponent* m1, QORIDCIMpgComponent* m2, bool loaded)
      : _m1(m1), _m2(m2), _loaded(loaded) {}
  HRESULT GetM1Component(QORIDCIMpgComponent*& component) override {
    component = _m1.get();
    if (component) component->AddRef();
    return component ? S_OK : E_FAIL;
  }
  HRESULT GetM2Component(QORIDCIMpgComponent_var& component) override {
    component = _m2;
    return _m2 ? S_OK : E_FAIL;
  }
  HRESULT IsLoadedFromPersistency(bool& loaded) override {
    loaded = _loaded;
    return S_OK;
  }

 private:
  QORIDCIMpgComponent_var _m1;
  QORIDCIMpgComponent_var _m2;
  bool _loaded;
};
QOR_PLM_DEFINE_META(QORDCIMpgDMTElementImpl)

// ---- Manager ----------------------------------------------------------------

// One mapping row read for a component.
struct MappingRow {
  std::string componentType;
  std::string externalId;
  std::string physicalId;
  bool complete;
  std::string objectType;  // empty when the object is missing from the store
  bool objectFound;
};

class QORDCIMpgManagerImpl : public QORImplements<QORIDCIMpgManager> {
  QOR_PLM_DECLARE_META()
  explicit QORDCIMpgManagerImpl(const QORUnicodeString& environment)
      : _environment(environment.ToUTF8()) {}

  HRESULT AddComponents(QORListValQORIDCIMpgComponent_var& components) override {
    for (int i = 1; i <= components.Size(); ++i)
      if (!components[i]) return E_INVALIDARG;
    for (int i = 1; i <= components.Size(); ++i) _components.push_back(components[i]);
    return S_OK;
  }

  HRESULT LoadMapping() override {
    _rows.assign(_components.size(), {});
    _found.assign(_components.size(), false);
    _elements.clear();
    _loaded = _solved = false;
    if (_components.empty()) return S_FALSE;
    std::unique_ptr<QORPLMStore> store;
    QOR_RETURN_IF_FAILED(QORPLMStore::Open("", store));
    for (size_t i = 0; i < _components.size(); ++i) {
      HRESULT hr = ReadRow(*store, _components[i], _rows[i]);
      if (FAILED(hr)) return hr;
      _found[i] = hr == S_OK;
    }
    _loaded = true;
    return S_OK;
  }

  HRESULT SolveMapping() override {
    if (!_loaded) return QOR_E_MPG_NOT_LOADED;
    _elements.assign(_components.size(), QORIDCIMpgDMTElement_var());
    for (size_t i = 0; i < _components.size(); ++i) {
      if (!_found[i]) continue;
      const MappingRow& row = _rows[i];
      QORIDCIMpgComponent* m1 =
          new QORDCIMpgQ9ComponentImpl(QORPLMID(row.physicalId, row.objectType));
      QORIDCIMpgComponent* m2 = new QORDCIMpgProviderComponent(row.externalId, row.componentType);
      QORIDCIMpgDMTElement* element =
          new QORDCIMpgDMTElementImpl(m1, m2, row.complete && row.objectFound);
      m1->Release();
      m2->Release();
      _elements[i] = element;
      element->Release();
    }
    _solved = true;
    return S_OK;
  }

  HRESULT GetDMTElementFromComponent(QORIDCIMpgComponent* component,
                                     QORIDCIMpgDMTElement*& element) override {
    element = nullptr;
    if (!component) return E_INVALIDARG;
    if (!_solved) return QOR_E_MPG_NOT_LOADED;
    for (size_t i = 0; i < _components.size(); ++i) {
      if (!SameComponent(_components[i], component) || !_elements[i]) continue;
      element = _elements[i].get();
      element->AddRef();
      return S_OK;
    }
    return QOR_E_MPG_NOT_MAPPED;
  }

  HRESULT EndMapping() override {
    _components.clear();
    _rows.clear();
    _found.clear();
    _elements.clear();
    _loaded = _solved = false;
    return S_OK;
  }

 private:
  static bool SameComponent(QORIDCIMpgComponent* a, QORIDCIMpgComponent* b) {
    if (a == b) return true;
    QORString ta, tb;
    QORBinary ia, ib;
    return SUCCEEDED(a->GetComponentType(ta)) && SUCCEEDED(b->GetComponentType(tb)) && ta == tb &&
           SUCCEEDED(a->GetIdentifier(ia)) && SUCCEEDED(b->GetIdentifier(ib)) && ia == ib;
  }

  // Reads the row of one component: S_OK, S_FALSE when none, or a failure.
  HRESULT ReadRow(QORPLMStore& store, QORIDCIMpgComponent* component, MappingRow& row) {
    QORPLMMappingRow found;
    HRESULT hr;
    if (QORIDCIMpgQ9Component* q9 = QORCast<QORIDCIMpgQ9Component>(component)) {
      QORPLMID plmid;
      QOR_RETURN_IF_FAILED(q9->GetPLMID(plmid));
      hr = QORPLMFindMappingOfObject(store, plmid.PhysicalId(), _environment, found);
    } else {
      QORString type;
      QORBinary id;
      QOR_RETURN_IF_FAILED(component->GetComponentType(type));
      QOR_RETURN_IF_FAILED(component->GetIdentifier(id));
      std::string key(reinterpret_cast<const char*>(id.GetData()), id.GetSize());
      hr = QORPLMFindMapping(store, type.str(), key, _environment, found);
    }
    if (hr != S_OK) return hr;
    row = {found.componentType, found.externalId, found.physicalId,
           found.complete,      found.objectType, found.objectFound};
    return S_OK;
  }

  std::string _environment;
  std::vector<QORIDCIMpgComponent_var> _components;
  std::vector<MappingRow> _rows;
  std::vector<bool> _found;
  std::vector<QORIDCIMpgDMTElement_var> _elements;
  bool _loaded = false;
  bool _solved = false;
};
QOR_PLM_DEFINE_META(QORDCIMpgManagerImpl)

// ---- The store's backend ----------------------------------------------------

class StoreMapping : public QORDCIMpgServicesBackend {
 public:
  HRESULT CreateMappingEnvironment(QORDCIMpgMappingClient client, QORDCIMpgMappingMaster master,
                                   QORIDCIMpgEnvironment*& environment) override {
    environment = nullptr;
    if (client != 0 || (master != 1 && master != 2)) return E_INVALIDARG;
    environment = new QORDCIMpgEnvironmentImpl();
    return S_OK;
  }
  HRESULT CreateMappingManager(QORIDCIMpgEnvironment_var& environment,
                               QORIDCIMpgManager*& manager) override {
    manager = nullptr;
    if (!environment) return E_INVALIDARG;
    QORUnicodeString name;
    QOR_RETURN_IF_FAILED(environment->GetName(name));
    manager = new QORDCIMpgManagerImpl(name);
    return S_OK;
  }
  HRESULT CreateProviderComponent(const QORBinary& identifier, const QORString& type,
                                  QORIDCIMpgComponent*& component) override {
    component = nullptr;
    if (identifier.IsEmpty() || type.IsEmpty()) return E_INVALIDARG;
    component = new QORDCIMpgProviderComponent(
        std::string(reinterpret_cast<const char*>(identifier.GetData()), identifier.GetSize()),
        type.str());
    return S_OK;
  }
  HRESULT CreateQ9Component(const QORPLMID& plmid, QORIDCIMpgComponent*& component) override {
    component = nullptr;
    if (plmid.IsNull()) return E_INVALIDARG;
    component = new QORDCIMpgQ9ComponentImpl(plmid);
    return S_OK;
  }
};

QORDCIMpgServicesBackend* g_backend = nullptr;

QORDCIMpgServicesBackend& Backend() {
  return g_backend ? *g_backend : QORDCIMpgServices::StoreBackend();
}

}  // namespace

#define QOR_MPG_DEFINE_IID(Name)       \
  const QORIID& Name::IID() {          \
    static const QORIID iid = {#Name}; \
    return iid;                        \
  }
QOR_MPG_DEFINE_IID(QORIDCIMpgEnvironment)
QOR_MPG_DEFINE_IID(QORIDCIMpgComponent)
QOR_MPG_DEFINE_IID(QORIDCIMpgQ9Component)
QOR_MPG_DEFINE_IID(QORIDCIMpgDMTElement)
QOR_MPG_DEFINE_IID(QORIDCIMpgManager)

HRESULT QORDCIMpgServices::CreateMappingEnvironment(QORDCIMpgMappingClient client,
                                                    QORDCIMpgMappingMaster master,
                                                    QORIDCIMpgEnvironment*& environment) {
  return Backend().CreateMappingEnvironment(client, master, environment);
}

HRESULT QORDCIMpgServices::CreateMappingManager(QORIDCIMpgEnvironment_var& environment,
                                                QORIDCIMpgManager*& manager) {
  return Backend().CreateMappingManager(environment, manager);
}

HRESULT QORDCIMpgServices::CreateProviderComponent(const QORBinary& identifier,
                                                   const QORString& type,
                                                   QORIDCIMpgComponent*& component) {
  return Backend().CreateProviderComponent(identifier, type, component);
}

HRESULT QORDCIMpgServices::CreateQ9Component(const QORPLMID& plmid,
                                             QORIDCIMpgComponent*& component) {
  return Backend().CreateQ9Component(plmid, component);
}

QORDCIMpgServicesBackend* QORDCIMpgServices::SetBackendForTests(QORDCIMpgServicesBackend* backend) {
  QORDCIMpgServicesBackend* old = g_backend;
  g_backend = backend;
  return old;
}

QORDCIMpgServicesBackend& QORDCIMpgServices::StoreBackend() {
  static StoreMapping mapping;
  return mapping;
}
