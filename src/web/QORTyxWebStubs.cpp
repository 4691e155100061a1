// Web operations not written yet.
#include "QORTyxHelper.h"

HRESULT QORTyxHelper::ImportIntoDuvra(QORUnicodeString, QORUnicodeString, QORUnicodeString,
                                      QORUnicodeString, QORUnicodeString, QORUnicodeString,
                                      QORUnicodeString, QORUnicodeString, QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::FindDuvraObject(QORUnicodeString, QORUnicodeString&) { return E_NOTIMPL; }
QORUnicodeString QORTyxHelper::GetServerURL() { return _collabSpaceUrl; }
HRESULT QORTyxHelper::GetDuvraCSRFToken(const QORUnicodeString&, const QORUnicodeString&,
                                        QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::FindDuvraObject(const QORUnicodeString&, const QORUnicodeString&,
                                      const QORUnicodeString&, const QORUnicodeString&,
                                      QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::GetDuvraCheckInTicket(const QORUnicodeString&, const QORUnicodeString&,
                                            const QORUnicodeString&, QORUnicodeString&,
                                            QORUnicodeString&, QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::CheckInAuthFiles(const QORUnicodeString&, const QORUnicodeString&,
                                       const QORUnicodeString&, const QORUnicodeString&,
                                       const QORUnicodeString&, QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::CheckInDOFiles(const QORUnicodeString&, const QORUnicodeString&,
                                     const QORUnicodeString&, const QORUnicodeString&,
                                     const QORUnicodeString&, QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::CreateCheckInAuthBuffer(const QORUnicodeString&, const QORUnicodeString&,
                                              const QORUnicodeString&, const QORUnicodeString&,
                                              QORBinary&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::CreateCheckInDOBuffer(const QORUnicodeString&, const QORUnicodeString&,
                                            const QORUnicodeString&, const QORUnicodeString&,
                                            QORBinary&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::ReadBinaryFile(const QORUnicodeString&, QORBinary&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::CollabSpaceImport(
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::CreateImportContent(
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, const QORUnicodeString&,
    const QORUnicodeString&, const QORUnicodeString&, QORUnicodeString&) {
  return E_NOTIMPL;
}
HRESULT QORTyxHelper::CreatMD5Hash(const QORUnicodeString&, QORUnicodeString&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::GetTimestamp(QORUnicodeString&, QORUnicodeString&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::GetTitle(QORUnicodeString&, QORUnicodeString&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::GetDescription(QORUnicodeString&, QORUnicodeString&) { return E_NOTIMPL; }
