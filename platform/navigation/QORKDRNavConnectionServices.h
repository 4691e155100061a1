// The navigation services' connection: the user's security context.
#pragma once

#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

class QOR_PLATFORM_EXPORT QORKDRNavConnectionServices {
 public:
  // Fills "context" with the user's security context, the setting
  // QOR_SECURITY_CONTEXT. Returns S_OK, or E_FAIL (context unchanged) when it
  // is not set.
  static HRESULT GetCurrentSecurityContext(QORUnicodeString& context);
};
