// The reason for the failure of the latest operation on this thread.
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "system/QORFailureReasons.h"

HRESULT QORTyxHelper::GetLastFailureReason(QORUnicodeString& reason) try {
  QORFailureReason first;
  if (!QORFailureReasons::GetFirst(first)) return S_FALSE;
  reason = QORUnicodeString(first.text);
  return S_OK;
} catch (...) {
  return TyxResultOfException();
}
