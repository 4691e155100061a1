// The reason for the failure of the latest operation on this thread.
#include "QORFailureReasons.h"
#include "QORTyxHelper.h"

HRESULT QORTyxHelper::GetLastFailureReason(QORUnicodeString& reason) {
  QORFailureReason first;
  if (!QORFailureReasons::GetFirst(first)) return S_FALSE;
  reason = QORUnicodeString(first.text);
  return S_OK;
}
