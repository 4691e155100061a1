// Import request: the JSON document naming the uploaded files, posted to the
// storage service, and the created object's identifier read from its answer.
#include "QORTyxHelper.h"
#include "QORTyxWebCommon.h"
#include "json/QORJSON.h"

namespace {

const char kNoCommonSpaceAccess[] = "User does not have access to 'Common Space'.";

JSON::JOStream FileEntry(const QORUnicodeString& fileName, const QORUnicodeString& md5,
                         const char* format) {
  JSON::JOStream entry;
  entry.Add("filename", fileName);
  entry.Add("streamCorelationId", "");
  entry.Add("MD5", md5);
  if (format) entry.Add("format", format);
  return entry;
}

}  // namespace

HRESULT QORTyxHelper::CreateImportContent(
    const QORUnicodeString& partFile, const QORUnicodeString& visualizationFile,
    const QORUnicodeString& stepFile, const QORUnicodeString& vkzFile,
    const QORUnicodeString& receiptAuth, const QORUnicodeString& receiptDO,
    const QORUnicodeString& importId, const QORUnicodeString& importStamp,
    const QORUnicodeString& title, const QORUnicodeString& description,
    const QORUnicodeString& partMD5, const QORUnicodeString& visualizationMD5,
    const QORUnicodeString& stepMD5, const QORUnicodeString& vkzMD5, QORUnicodeString& request) {
  QORUnicodeString partName = QORTyxWeb::FileNameOf(partFile);
  QORUnicodeString visualizationName = QORTyxWeb::FileNameOf(visualizationFile);
  QORUnicodeString stepName = QORTyxWeb::FileNameOf(stepFile);
  QORUnicodeString vkzName = QORTyxWeb::FileNameOf(vkzFile);

  JSON::JOStream visualizationEntry = FileEntry(visualizationName, visualizationMD5, nullptr);
  QORListVal<JSON::JOStream> derivedOutputs;
  derivedOutputs.Append(FileEntry(stepName, stepMD5, "STEP"));
  // The VKZ entry follows the path given, whether or not that file could be
  // uploaded or fingerprinted.
  if (!vkzName.IsEmpty()) derivedOutputs.Append(FileEntry(vkzName, vkzMD5, "vkzprt"));
  JSON::JOStream partEntry = FileEntry(partName, partMD5, nullptr);

  JSON::JOStream attributes;
  attributes.Add("type", "Component");
  attributes.Add("title", title);
  attributes.Add("description", description);
  attributes.Add("importid", importId);
  attributes.Add("importstamp", importStamp);
  attributes.Add("AuthoringFile", partEntry);
  attributes.Add("VisualizationFile", visualizationEntry);
  attributes.Add("DerivedOutput", derivedOutputs);

  JSON::JOStream item;
  item.Add("attributes", attributes);
  QORListVal<JSON::JOStream> items;
  items.Append(item);

  JSON::JOStream top;
  top.Add("importsource", "Orvane");
  top.Add("receiptAuth", receiptAuth);
  top.Add("receiptDO", receiptDO);
  top.Add("items", items);

  top.Stringify(request);
  return request.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT QORTyxHelper::CollabSpaceImport(
    const QORUnicodeString& serverUrl, const QORUnicodeString& securityContext,
    const QORUnicodeString& csrfToken, const QORUnicodeString& partFile,
    const QORUnicodeString& visualizationFile, const QORUnicodeString& stepFile,
    const QORUnicodeString& vkzFile, const QORUnicodeString& receiptAuth,
    const QORUnicodeString& receiptDO, const QORUnicodeString& importId,
    const QORUnicodeString& importStamp, const QORUnicodeString& title,
    const QORUnicodeString& description, const QORUnicodeString& partMD5,
    const QORUnicodeString& visualizationMD5, const QORUnicodeString& stepMD5,
    const QORUnicodeString& vkzMD5, QORUnicodeString& objectId) {
  QORUnicodeString url = serverUrl + "/resources/xcadwq/import/v1";
  QORUnicodeString request;
  HRESULT hr = CreateImportContent(partFile, visualizationFile, stepFile, vkzFile, receiptAuth,
                                   receiptDO, importId, importStamp, title, description, partMD5,
                                   visualizationMD5, stepMD5, vkzMD5, request);
  if (FAILED(hr)) {
    QORTyxWeb::PrintFailure("\n QORTyxWebServicesHelper::CreateImportContent failed!");
    return hr;
  }

  _httpClient.OpenRequest("POST", url, QORHttpClient::kKeepConnection, nullptr);
  QORTyxWeb::AddJsonHeaders(_httpClient, securityContext, &csrfToken);
  // The text goes as its UTF-8 bytes, counted in bytes.
  _httpClient.SendRequest(request.ConvertToChar(), static_cast<uint64_t>(request.GetLengthInByte()));

  uint32_t size = 0;
  char* block = nullptr;
  if (_httpClient.Download(size, &block) != 0) {
    QORHttpClient::FreeBlock(block);
    return E_FAIL;
  }
  hr = E_FAIL;
  JSON::JIStream reader;
  reader.Parse(block, true);
  QORListVal<JSON::JIStream> results;
  reader.ReadObjects("results", results);
  for (int i = 1; i <= results.Size(); ++i) {
    QORUnicodeString resultImportId;
    results[i].ReadString("importid", resultImportId);
    if (resultImportId == importId) {
      results[i].ReadString("id", objectId);
      hr = objectId.IsEmpty() ? E_FAIL : S_OK;
      break;
    }
  }
  QORUnicodeString error;
  reader.ReadString("error_description", error);
  if (error == kNoCommonSpaceAccess) hr = E_UNEXPECTED;
  QORHttpClient::FreeBlock(block);
  return hr;
}
