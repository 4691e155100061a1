// The platform's identificator: a PLMID behind the identificator interface.
#pragma once

#include "plm/QORPLMID.h"
#include "plm/QORPLMMeta.h"

class QOR_PLATFORM_EXPORT QORAdpPLMIdentificator : public QORImplements<QORIAdpPLMIdentificator> {
  QOR_PLM_DECLARE_META()
  explicit QORAdpPLMIdentificator(const QORPLMID& plmid) : _plmid(plmid) {}
  HRESULT GetPLMID(QORPLMID& plmid) override {
    plmid = _plmid;
    return S_OK;
  }

 private:
  QORPLMID _plmid;
};
