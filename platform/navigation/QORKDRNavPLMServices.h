// The navigation services' PLM lookups over the PLM store.
// Thread safety: each call opens its own store connection; the test seam is
// set before use.
#pragma once

#include "plm/QOROmx.h"
#include "plm/QORPLMID.h"
#include "system/QORTypes.h"

// Which objects a physical-identifier lookup considers (bit flags).
enum QORKDRNavPLMScope {
  QorNavWebObjects = 1,      // objects created by web imports
  QorNavPackageObjects = 2,  // objects created by package imports
  QorNavAllObjects = 3,
};

class QOR_PLATFORM_EXPORT QORKDRNavPLMServicesBackend {
 public:
  virtual ~QORKDRNavPLMServicesBackend() = default;
  virtual HRESULT GetPLMIDFromPhysicalID(int scope, QOROmxOHMap<QORPLMID_Any, QORPLMID>& map) = 0;
};

class QOR_PLATFORM_EXPORT QORKDRNavPLMServices {
 public:
  // For each key of "map", writes the PLMID of the store's object with that
  // physical identifier, within "scope" (QORKDRNavPLMScope), into the key's
  // value; keys without such an object keep their value. Returns S_OK when
  // every key was resolved, S_FALSE when some were not, E_INVALIDARG for a
  // scope outside 1..3, or a store failure code (nothing written then).
  static HRESULT GetPLMIDFromPhysicalID(int scope, QOROmxOHMap<QORPLMID_Any, QORPLMID>& map);

  // Test seam: routes the calls to "backend" (not owned); null restores the
  // store. Gives the backend it replaces (null for the store).
  static QORKDRNavPLMServicesBackend* SetBackendForTests(QORKDRNavPLMServicesBackend* backend);
  // The store backend, for doubles that delegate to it.
  static QORKDRNavPLMServicesBackend& StoreBackend();
};
