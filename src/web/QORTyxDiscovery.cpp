// Server URL discovery: finds the storage service once per process, from the
// launcher's environment list or from the on-premise settings.
#include <cstring>
#include <string>

#include "QORTyxHelper.h"
#include "http/QORHttpClient.h"
#include "json/QORJSON.h"
#include "system/QORFailureReasons.h"
#include "system/QORString.h"
#include "system/QORSystem.h"

namespace {

// Discovery runs at most once per process, whatever its outcome.
bool g_discoveryDone = false;

// Removes one final "/" (a URL ending in "//" keeps one).
void DropFinalSlash(QORUnicodeString& url) {
  int length = url.GetLengthInChar();
  if (length > 0 && url[length - 1] == U'/') url = url.SubString(0, length - 1);
}

void DiscoverOnPremise() {
  QORString server(QORGetEnv("ODTTelmorServer"));
  QORString config(QORGetEnv("ITTelmorConfig"));
  if (!(config == "OP_MALVORIX")) {
    QORFailureReasons::Record(QorFailureLibrary, E_FAIL,
                              "no server given: pass -WendraUrl URL (the launcher) or -Url URL "
                              "(the server), or set WendraUrl");
    return;
  }
  server.ReplaceSubString(":443", "");
  QORUnicodeString url("https://" + server);
  QORTyxHelper::_usFederatedURL = url;
  QORTyxHelper::_usTelmorURL = url;
  QORTyxHelper::_usTenantId = "OnPremise";
  QORTyxHelper::_usTenantNls = "OnPremise";
}

// Reads the answer's body: by chunks when the header block says chunked,
// else in one piece. Returns false when the one-piece download fails.
bool ReadBody(QORHttpClient& client, const char* headers, QORUnicodeString& body) {
  // The chunks are gathered as bytes and decoded once, so that a character
  // whose UTF-8 bytes straddle two chunks comes out whole.
  std::string bytes;
  if (headers && strstr(headers, "Transfer-Encoding: chunked")) {
    for (;;) {
      uint32_t size = 0;
      char* chunk = nullptr;
      int32_t end = 0;
      HRESULT hr = client.DownloadEx(4096, size, &chunk, &end);
      bool more = SUCCEEDED(hr) && end == 0;
      if (more && chunk) bytes.append(chunk, size);
      QORHttpClient::FreeBlock(chunk);
      if (!more) break;
    }
  } else {
    uint32_t size = 10000;
    char* block = nullptr;
    int hr = client.Download(size, &block);
    if (hr < 0) {
      QORHttpClient::FreeBlock(block);
      return false;
    }
    if (size != 0 && block) bytes.assign(block, size);
    QORHttpClient::FreeBlock(block);
  }
  body.BuildFromUTF8(bytes.data(), bytes.size());
  return true;
}

// Requests the environment list. Returns false on the failure exit.
bool FetchEnvironmentList(const QORUnicodeString& listUrl, QORUnicodeString& body) {
  QORHttpClient client(nullptr, 1, 1);
  if (FAILED(client.OpenRequest("GET", listUrl, QORHttpClient::kKeepConnection, nullptr)))
    return false;
  if (FAILED(client.SendRequest(nullptr, 0))) return false;
  if (FAILED(client.CloseRequest())) return false;
  char* status = nullptr;
  uint32_t length = 0;
  uint32_t index = 0;
  HRESULT hr = client.GetResponseHeaders(&status, length, index, QORHttpClient::kQueryStatusCode,
                                         nullptr);
  QORHttpClient::FreeBlock(status);
  if (FAILED(hr)) return false;
  char* headers = nullptr;
  hr = client.GetResponseHeaders(&headers, length, index, QORHttpClient::kQueryRawHeaders,
                                 nullptr);
  if (FAILED(hr)) {
    QORHttpClient::FreeBlock(headers);
    return false;
  }
  bool read = ReadBody(client, headers, body);
  QORHttpClient::FreeBlock(headers);
  return read;
}

// Records why the environment list at "listUrl" gives no server: "why" follows
// the list's URL.
void RecordUnusableList(const QORUnicodeString& listUrl, const char* why) {
  QORFailureReasons::Record(
      QorFailureLibrary, E_FAIL,
      "the environment list " + QORHttpClient::ShownUrl(listUrl.ToUTF8()) + " " + why);
}

// Records the chosen environment of the list. Returns false when the body is
// not JSON.
bool ChooseEnvironment(const QORUnicodeString& listUrl, const QORUnicodeString& body) {
  const char* instanceText = QORGetEnv("MX_ONLINE_INSTANCE");
  QORUnicodeString instance(instanceText ? instanceText : "");
  JSON::JIStream list;
  if (FAILED(list.Parse(body.ConvertToChar(), true))) {
    RecordUnusableList(listUrl, "is not JSON");
    return false;
  }
  QORListVal<JSON::JIStream> environments;
  list.ReadObjects("environments", environments);
  if (environments.IsEmpty()) {
    RecordUnusableList(listUrl, "names no environment");
    return true;
  }
  int chosen = 1;
  if (!instance.IsEmpty()) {
    for (int i = 1; i <= environments.Size(); ++i) {
      QORUnicodeString id;
      environments[i].ReadString("id", id);
      if (id == instance) {
        chosen = i;
        break;
      }
    }
  }
  const JSON::JIStream& environment = environments[chosen];
  environment.ReadString("search", QORTyxHelper::_usFederatedURL);
  environment.ReadString("cstorage", QORTyxHelper::_usTelmorURL);
  environment.ReadString("id", QORTyxHelper::_usTenantId);
  environment.ReadString("displayName", QORTyxHelper::_usTenantNls);
  return true;
}

// The first call's work. Returns false on the failure exit.
bool Discover() {
  QORUnicodeString listUrl;
  const char* launcherEnv = QORGetEnv("WendraUrl");
  if (launcherEnv) {
    listUrl = QORUnicodeString(launcherEnv) + "/environment/list";
  } else {
    int first = 0;
    int second = 0;
    QORUnicodeString launcherArg;
    bool haveLauncherArg =
        SUCCEEDED(MVQSysTSGetArg("WendraUrl", first, second, launcherArg)) &&
        !launcherArg.IsEmpty();
    if (!haveLauncherArg &&
        SUCCEEDED(MVQSysTSGetArg("Url", first, second, QORTyxHelper::_usTelmorURL)) &&
        !QORTyxHelper::_usTelmorURL.IsEmpty()) {
      DropFinalSlash(QORTyxHelper::_usTelmorURL);
      QORTyxHelper::_usFederatedURL = QORTyxHelper::_usTelmorURL;
    }
    if (haveLauncherArg) {
      listUrl = launcherArg + "/environment/list";
    } else if (!QORTyxHelper::_usTelmorURL.IsEmpty()) {
      QORTyxHelper::_usWendraURL = QORTyxHelper::_usTelmorURL;
      listUrl = QORTyxHelper::_usTelmorURL + "/resources/AppsMngt/environment/list";
    } else {
      DiscoverOnPremise();
      return true;
    }
  }
  QORUnicodeString body;
  if (!FetchEnvironmentList(listUrl, body)) return false;
  return ChooseEnvironment(listUrl, body);
}

}  // namespace

QORUnicodeString QORTyxHelper::GetServerURL() {
  if (!g_discoveryDone) {
    g_discoveryDone = true;
    if (!Discover()) return _collabSpaceUrl;
  }
  DropFinalSlash(_usTelmorURL);
  _collabSpaceUrl = _usTelmorURL;
  return _collabSpaceUrl;
}
