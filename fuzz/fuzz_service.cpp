// The local web services' parsing of outside input: the multipart check-in
// body, the import request's JSON and the ticket request, sent over loopback
// to a service running in this process.
#include <cstdint>
#include <string>
#include <thread>

#include "QORFuzzSupport.h"
#include "QORStorageOptions.h"
#include "QORStorageService.h"
#include "http/QORHttpClient.h"
#include "http/QORServiceCredentials.h"
#include "json/QORJSON.h"

namespace {

const char kContext[] = "PartCurator.Fuzz.Common Space";

struct Running {
  QORStorageService* service = nullptr;
  std::string url;
  std::string token;
};

std::string Post(const std::string& url, const std::vector<std::string>& lines,
                 const std::string& body) {
  QORHttpClient client(nullptr, 1, 1);
  client.OpenRequest("POST", url.c_str(), QORHttpClient::kKeepConnection, nullptr);
  for (const std::string& line : lines)
    client.AddRequestHeaders(line.c_str(), QORHttpClient::kHeaderCoalesce);
  client.SendRequest(body.data(), body.size());
  uint32_t size = 0;
  char* block = nullptr;
  std::string answer;
  if (client.Download(size, &block) == 0 && block) answer.assign(block, size);
  QORHttpClient::FreeBlock(block);
  return answer;
}

Running& Service() {
  static Running* running = [] {
    auto* r = new Running;
    QORStorageOptions options;
    options.port = 0;
    options.store = QORFuzzFolder() + "/plm.db";
    options.files = QORFuzzFolder() + "/files";
    r->service = new QORStorageService(options);
    std::string error;
    if (!r->service->Start(error)) {
      fprintf(stderr, "fuzz_service: %s\n", error.c_str());
      abort();
    }
    r->url = r->service->BaseUrl();
    // The clients below find the service's key beside its store.
    setenv("QOR_HTTP_CREDENTIALS", QORServiceFolder(options.store).c_str(), 1);
    std::thread([s = r->service] { s->Run(); }).detach();
    QORHttpClient client(nullptr, 1, 1);
    client.AddRequestHeaders(QORUnicodeString("SecurityContext: ctx::") + kContext + "\r\n",
                             QORHttpClient::kHeaderCoalesce);
    char* block = nullptr;
    int32_t size = 0;
    client.DownloadURL((r->url + "/resources/v1/application/CSRF/").c_str(),
                       QORHttpClient::kKeepConnection, &block, size, nullptr);
    JSON::JIStream in, csrf;
    in.Parse(block, true);
    QORHttpClient::FreeBlock(block);
    in.ReadObject("csrf", csrf);
    QORUnicodeString token;
    csrf.ReadString("value", token);
    r->token = token.ToUTF8();
    return r;
  }();
  return *running;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Running& r = Service();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string context = std::string("SecurityContext: ctx::") + kContext + "\r\n";
  std::string token = "TLM_CSRF_TOKEN: " + r.token + "\r\n";
  Post(r.url + "/fcs/checkin",
       {"Content-Type: multipart/form-data; boundary=QORTyxWebServicesHelper_FormBoundary\r\n",
        token},
       input);
  Post(r.url + "/resources/xcadwq/import/v1",
       {"Accept: application/json\r\n", "Content-Type: application/json\r\n", context, token},
       input);
  Post(r.url + "/resources/xcadwq/checkinticket/v1",
       {"Accept: application/json\r\n", "Content-Type: application/json\r\n", context, token},
       input);
  return 0;
}
