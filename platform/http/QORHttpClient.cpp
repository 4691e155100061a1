// Placeholder until the libcurl client lands.
#include "QORHttpClient.h"

#include <cstdlib>

struct QORHttpClient::Impl {};

QORHttpClient::QORHttpClient(const char*, int, int) : _impl(new Impl) {}
QORHttpClient::~QORHttpClient() = default;
HRESULT QORHttpClient::OpenRequest(const QORUnicodeString&, const QORUnicodeString&, uint32_t,
                                   const char**) {
  return E_NOTIMPL;
}
HRESULT QORHttpClient::AddRequestHeaders(const QORUnicodeString&, uint32_t) { return E_NOTIMPL; }
HRESULT QORHttpClient::SendRequest(const void*, uint64_t) { return E_NOTIMPL; }
HRESULT QORHttpClient::CloseRequest() { return E_NOTIMPL; }
HRESULT QORHttpClient::GetResponseHeaders(char**, uint32_t&, uint32_t&, uint32_t, void*) {
  return E_NOTIMPL;
}
int QORHttpClient::Download(uint32_t&, char**) { return -1; }
HRESULT QORHttpClient::DownloadEx(uint32_t, uint32_t&, char**, int32_t*) { return E_NOTIMPL; }
int QORHttpClient::DownloadURL(const QORUnicodeString&, uint32_t, char**, int32_t&, void*) {
  return -1;
}
long QORHttpClient::GetStatusCode() const { return 0; }
void QORHttpClient::SetProgressCallback(QORHttpProgressCallback, void*) {}
void QORHttpClient::FreeBlock(void* block) { free(block); }
