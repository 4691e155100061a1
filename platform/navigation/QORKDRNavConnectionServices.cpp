#include "navigation/QORKDRNavConnectionServices.h"

#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

HRESULT QORKDRNavConnectionServices::GetCurrentSecurityContext(QORUnicodeString& context) {
  const char* value = QORGetEnv("QOR_SECURITY_CONTEXT");
  if (!value) {
    QORFailureReasons::Record(QorFailureNavigation, E_FAIL,
                              "no security context: QOR_SECURITY_CONTEXT is not set "
                              "(ROLE.ORGANIZATION.SPACE)");
    return E_FAIL;
  }
  context = value;
  return S_OK;
}
