// PLM spaces. The resolution space of the storage service is this client
// process's session: the PLM objects loaded into its memory from the PLM
// store. An object is loaded once; later loads find it in the space.
//
// Thread safety: the session space is used by one thread at a time.
#pragma once

#include "component/QORBaseUnknown.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMID.h"
#include "system/QORList.h"

// What a load completes the requested object with (bit flags).
enum QORPLMCompletion {
  QorCompleteNone = 0,        // the object only
  QorCompleteInstances = 1,   // and, recursively, its instances
  QorCompleteReferences = 2,  // and, recursively, the objects it references
  QorCompleteAll = 3,
};

class QOR_PLATFORM_EXPORT QORIPLMSpace : public QORBaseUnknown {
 public:
  enum QorType { QorResolution = 0 };
  static const QORIID& IID();

  // The object of "identificator" if the space holds it, as the interface
  // "iid", with one reference that the caller releases. Returns S_OK;
  // E_FAIL (output null) when the space does not hold it; E_INVALIDARG for a
  // null identificator or output; E_NOINTERFACE when the object does not
  // offer "iid".
  virtual HRESULT LocateObject(QORIAdpPLMIdentificator* identificator, const QORIID& iid,
                               void** object) = 0;
  // Loads the object "plmid" and what "completion" asks for from the PLM
  // store into the space; objects already held are not loaded again. On
  // success "object" (when not null) receives the object with one reference.
  // Returns S_OK, QOR_E_PLM_NOT_FOUND when the store has no such object
  // (nothing is loaded then), E_INVALIDARG for the null PLMID, or a store
  // failure code.
  virtual HRESULT LoadObject(const QORPLMID& plmid, int completion, QORIPLMComponent** object) = 0;
  // The objects of the space, in loading order. The pointers are borrowed:
  // the space keeps them alive.
  virtual HRESULT ListObjects(QORListPtrQORIPLMComponent& objects) = 0;
};

class QOR_PLATFORM_EXPORT QORPLMSpaceServices {
 public:
  enum QorSpaceName { QorDuvra = 0 };

  // The resolution space "name" of type "type", with one reference that the
  // caller releases. Returns S_OK, or E_INVALIDARG (output null) for a type
  // or name this platform does not know.
  static HRESULT GetResolutionSpace(QORIPLMSpace*& space, QORIPLMSpace::QorType type,
                                    QorSpaceName name);

  // Test seam: replaces the session space by "space" (the services keep a
  // reference to it); null puts the process's own space back.
  static void SetResolutionSpaceForTests(QORIPLMSpace* space);
  // A new, empty session space with one reference (for tests and doubles
  // that delegate to a real space).
  static QORIPLMSpace* CreateSessionSpace();
};
