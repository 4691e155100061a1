// Batch operations not written yet.
#include "QORTyxHelper.h"

HRESULT QORTyxHelper::Initialize(const QORUnicodeString&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::RequestServerInit() { return E_NOTIMPL; }
HRESULT QORTyxHelper::ImportKVDXFile(QORUnicodeString&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::SetKVDXXML(const QORUnicodeString&) { return E_NOTIMPL; }
HRESULT QORTyxHelper::LaunchBatchServer(QORBatClientMonitor*) { return E_NOTIMPL; }
HRESULT QORTyxHelper::LaunchBatchTask(QORBatClientMonitor*, QORUnicodeString&) { return E_NOTIMPL; }
int QORTyxHelper::Cleanup(int) { return 0; }
