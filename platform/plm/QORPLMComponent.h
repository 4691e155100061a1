// PLM components: the objects of the session, loaded from the PLM store
// (the interface is in QORIPLMComponent.h).
// Thread safety: a component is used by one thread at a time.
#pragma once

#include <string>

#include "component/QORBaseUnknown.h"
#include "plm/QORIPLMComponent.h"
#include "plm/QORPLMID.h"
#include "plm/QORPLMMeta.h"
#include "system/QORList.h"
#include "system/QORUnicodeString.h"

// What a row of the store's objects table gives.
struct QORPLMObjectRecord {
  std::string physicalId;
  std::string type;
  std::string name;
  std::string title;
  std::string origin;  // "web" or "package"
};

// A PLM object loaded into the session.
class QOR_PLATFORM_EXPORT QORPLMObject : public QORImplements<QORIPLMComponent> {
  QOR_PLM_DECLARE_META()
  explicit QORPLMObject(const QORPLMObjectRecord& record) : _record(record) {}

  HRESULT GetAdpIdentificator(QORIAdpPLMIdentificator*& identificator) override;
  HRESULT GetPLMID(QORPLMID& plmid) override;
  HRESULT GetType(QORUnicodeString& type) override;
  HRESULT GetName(QORUnicodeString& name) override;

  const QORPLMObjectRecord& Record() const { return _record; }

 private:
  QORPLMObjectRecord _record;
};
