// The interface of a PLM component: what callers of the library use.
// Thread safety: a component is used by one thread at a time.
#pragma once

#include "component/QORBaseUnknown.h"
#include "plm/QORPLMID.h"
#include "system/QORList.h"
#include "system/QORUnicodeString.h"

class QOR_PLATFORM_EXPORT QORIPLMComponent : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // A new identificator of this component, with one reference that the
  // caller releases.
  virtual HRESULT GetAdpIdentificator(QORIAdpPLMIdentificator*& identificator) = 0;
  virtual HRESULT GetPLMID(QORPLMID& plmid) = 0;
  // The object's type ("Product", "Component", ...) and name.
  virtual HRESULT GetType(QORUnicodeString& type) = 0;
  virtual HRESULT GetName(QORUnicodeString& name) = 0;
};
typedef QORSmartPtr<QORIPLMComponent> QORIPLMComponent_var;
typedef QORListPtr<QORIPLMComponent> QORListPtrQORIPLMComponent;
typedef QORListPtr<QORBaseUnknown> QORListPtrQORBaseUnknown;
