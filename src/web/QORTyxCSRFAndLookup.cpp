// CSRF token and object lookup.
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "QORTyxWebCommon.h"
#include "json/QORJSON.h"
#include "navigation/QORKDRNavConnectionServices.h"

HRESULT QORTyxHelper::GetDuvraCSRFToken(const QORUnicodeString& serverUrl,
                                        const QORUnicodeString& securityContext,
                                        QORUnicodeString& token) {
  HRESULT hr = E_FAIL;
  QORUnicodeString url = serverUrl + "/resources/v1/application/CSRF/";
  _httpClient.OpenRequest("GET", url, QORHttpClient::kKeepConnection, nullptr);
  QORTyxWeb::AddJsonHeaders(_httpClient, securityContext, nullptr);
  _httpClient.SendRequest(nullptr, 0);

  uint32_t size = 0;
  char* block = nullptr;
  int downloaded = _httpClient.Download(size, &block);
  QORUnicodeString answer(block);
  if (downloaded == 0 && !answer.IsEmpty()) {
    JSON::JIStream reader;
    reader.Parse(block, true);
    JSON::JIStream csrf;
    reader.ReadObject("csrf", csrf);
    QORUnicodeString value;
    csrf.ReadString("value", value);
    token = value;
    hr = token.IsEmpty() ? E_FAIL : S_OK;
  }
  QORHttpClient::FreeBlock(block);
  return hr;
}

HRESULT QORTyxHelper::FindDuvraObject(const QORUnicodeString& serverUrl,
                                      const QORUnicodeString& securityContext,
                                      const QORUnicodeString& csrfToken,
                                      const QORUnicodeString& importId,
                                      QORUnicodeString& answer) {
  // The identifier is percent-encoded so that "&", "=" or a blank in it
  // cannot change the query; the service receives it unchanged.
  QORUnicodeString url = serverUrl + "/resources/xcadwq/findobject/v1?importid=" +
                         QORTyxWeb::PercentEncode(importId) + "&importsource=Orvane";
  QORTyxWeb::AddJsonHeaders(_httpClient, securityContext, &csrfToken);

  char* block = nullptr;
  int32_t size = 0;
  int downloaded = _httpClient.DownloadURL(url, QORHttpClient::kKeepConnection, &block, size,
                                           nullptr);
  HRESULT hr = E_FAIL;
  if (downloaded == 0 && block) {
    answer = block;
    hr = answer.IsEmpty() ? E_FAIL : S_OK;
  }
  QORHttpClient::FreeBlock(block);
  return hr;
}

HRESULT QORTyxHelper::FindDuvraObject(QORUnicodeString importId, QORUnicodeString& answer) try {
  TyxBeginOperation();
  QORUnicodeString serverUrl = GetServerURL();
  QORUnicodeString securityContext;
  TYX_RETURN_IF_FAILED(QORKDRNavConnectionServices::GetCurrentSecurityContext(securityContext));
  QORUnicodeString token;
  TYX_RETURN_IF_FAILED(GetDuvraCSRFToken(serverUrl, securityContext, token));
  HRESULT hr = FindDuvraObject(serverUrl, securityContext, token, importId, answer);
  if (FAILED(hr)) return hr;
  return answer.IsEmpty() ? E_FAIL : hr;
} catch (...) {
  return TyxResultOfException();
}
