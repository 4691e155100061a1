// The mapping tables: which PLM object an exchange package's element was
// imported as. The package import writes one row per mapped element into
// the store's "mappings" table (component type, external identifier,
// physical identifier, a completeness flag, the environment's name).
//
// Use: create an environment and name it, create a manager on it, create a
// component for each side to resolve (a provider component for an external
// identifier, a Q9 component for a PLM object), hand the components to the
// manager, LoadMapping (reads the rows), SolveMapping (builds the mapping
// elements), GetDMTElementFromComponent, and EndMapping when done.
//
// Reference rules: every Create... and Get... that gives an interface
// pointer gives it with one reference that the caller releases.
// Thread safety: the objects of one lookup are used by one thread at a time.
#pragma once

#include <string>

#include "component/QORBaseUnknown.h"
#include "plm/QORPLMID.h"
#include "system/QORBinary.h"
#include "system/QORList.h"
#include "system/QORString.h"
#include "system/QORUnicodeString.h"

// The mapping services' result codes (QOR_E_MPG_*) are rows of QORResultCodes.def.

typedef int QORDCIMpgMappingClient;  // 0: the integration client
typedef int QORDCIMpgMappingMaster;  // 2: the PLM side (M1) is the master

class QOR_PLATFORM_EXPORT QORIDCIMpgEnvironment : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // The environment's name selects the mapping rows written under it.
  virtual HRESULT SetName(const QORUnicodeString& name) = 0;
  virtual HRESULT GetName(QORUnicodeString& name) = 0;
};
typedef QORSmartPtr<QORIDCIMpgEnvironment> QORIDCIMpgEnvironment_var;

// One side of a mapping.
class QOR_PLATFORM_EXPORT QORIDCIMpgComponent : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // "KVDXXML" for a package element, "Q9" for a PLM object.
  virtual HRESULT GetComponentType(QORString& type) = 0;
  // The identifier's bytes: the external identifier's UTF-8 bytes, or the
  // physical identifier's 16 bytes.
  virtual HRESULT GetIdentifier(QORBinary& identifier) = 0;
};
typedef QORSmartPtr<QORIDCIMpgComponent> QORIDCIMpgComponent_var;
typedef QORListVal<QORIDCIMpgComponent_var> QORListValQORIDCIMpgComponent_var;

// The PLM side of a mapping.
class QOR_PLATFORM_EXPORT QORIDCIMpgQ9Component : public QORIDCIMpgComponent {
 public:
  static const QORIID& IID();
  virtual HRESULT GetPLMID(QORPLMID& plmid) = 0;
};
typedef QORSmartPtr<QORIDCIMpgQ9Component> QORIDCIMpgQ9Component_var;

// A mapping element: the PLM component (M1) and the package component (M2)
// of one mapping row.
class QOR_PLATFORM_EXPORT QORIDCIMpgDMTElement : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  virtual HRESULT GetM1Component(QORIDCIMpgComponent*& component) = 0;
  virtual HRESULT GetM2Component(QORIDCIMpgComponent_var& component) = 0;
  // true when the row was complete and its PLM object is in the store.
  virtual HRESULT IsLoadedFromPersistency(bool& loaded) = 0;
};
typedef QORSmartPtr<QORIDCIMpgDMTElement> QORIDCIMpgDMTElement_var;

class QOR_PLATFORM_EXPORT QORIDCIMpgManager : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // Adds the components to resolve. S_OK, or E_INVALIDARG for a null entry
  // (nothing added then).
  virtual HRESULT AddComponents(QORListValQORIDCIMpgComponent_var& components) = 0;
  // Reads the mapping rows of the components from the store. S_OK, S_FALSE
  // without components, or a store failure code.
  virtual HRESULT LoadMapping() = 0;
  // Builds the mapping elements of the rows read. S_OK, or
  // QOR_E_MPG_NOT_LOADED before LoadMapping.
  virtual HRESULT SolveMapping() = 0;
  // The element of "component". S_OK; QOR_E_MPG_NOT_MAPPED (null) when the
  // component has no mapping; QOR_E_MPG_NOT_LOADED before SolveMapping;
  // E_INVALIDARG for a null component.
  virtual HRESULT GetDMTElementFromComponent(QORIDCIMpgComponent* component,
                                             QORIDCIMpgDMTElement*& element) = 0;
  // Forgets the components, rows and elements. S_OK.
  virtual HRESULT EndMapping() = 0;
};

// The calls behind QORDCIMpgServices, replaceable in tests.
class QOR_PLATFORM_EXPORT QORDCIMpgServicesBackend {
 public:
  virtual ~QORDCIMpgServicesBackend() = default;
  virtual HRESULT CreateMappingEnvironment(QORDCIMpgMappingClient client,
                                           QORDCIMpgMappingMaster master,
                                           QORIDCIMpgEnvironment*& environment) = 0;
  virtual HRESULT CreateMappingManager(QORIDCIMpgEnvironment_var& environment,
                                       QORIDCIMpgManager*& manager) = 0;
  virtual HRESULT CreateProviderComponent(const QORBinary& identifier, const QORString& type,
                                          QORIDCIMpgComponent*& component) = 0;
  virtual HRESULT CreateQ9Component(const QORPLMID& plmid, QORIDCIMpgComponent*& component) = 0;
};

class QOR_PLATFORM_EXPORT QORDCIMpgServices {
 public:
  // A new environment. S_OK, or E_INVALIDARG (null) for a client other than
  // 0 or a master other than 1 or 2.
  static HRESULT CreateMappingEnvironment(QORDCIMpgMappingClient client,
                                          QORDCIMpgMappingMaster master,
                                          QORIDCIMpgEnvironment*& environment);
  // A manager over the store's mappings of "environment". S_OK, or
  // E_INVALIDARG (null) for a null environment.
  static HRESULT CreateMappingManager(QORIDCIMpgEnvironment_var& environment,
                                      QORIDCIMpgManager*& manager);
  // A package-side component. S_OK, or E_INVALIDARG (null) for an empty
  // identifier or type.
  static HRESULT CreateProviderComponent(const QORBinary& identifier, const QORString& type,
                                         QORIDCIMpgComponent*& component);
  // A PLM-side component. S_OK, or E_INVALIDARG (null) for the null PLMID.
  static HRESULT CreateQ9Component(const QORPLMID& plmid, QORIDCIMpgComponent*& component);

  // Test seam: routes the calls to "backend" (not owned); null restores the
  // store's. Gives the backend it replaces (null for the store's).
  static QORDCIMpgServicesBackend* SetBackendForTests(QORDCIMpgServicesBackend* backend);
  // The store's backend, for doubles that delegate to it.
  static QORDCIMpgServicesBackend& StoreBackend();
};
