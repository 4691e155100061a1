#include "QORKDRNavConnectionServices.h"

#include "QORSystem.h"

HRESULT QORKDRNavConnectionServices::GetCurrentSecurityContext(QORUnicodeString& context) {
  const char* value = QORGetEnv("QOR_SECURITY_CONTEXT");
  if (!value) return E_FAIL;
  context = value;
  return S_OK;
}
