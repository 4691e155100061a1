// The answers the web services read (CSRF token, check-in ticket, import
// answer, lookup), served by a loopback server with the input as the body.
#include <cstdint>
#include <mutex>
#include <string>

#include "QORFuzzSupport.h"
#include "QORLoopbackServer.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"

namespace {

// Every web operation that reads an answer, against the server at "url".
void ReadAnswers(QORTyxHelper& helper, const QORUnicodeString& url) {
  QORTyxHelperTestAccess access(helper);
  QORUnicodeString context("ctx"), token, checkInUrl, componentTicket, doTicket, objectId, answer;
  access.GetDuvraCSRFToken(url, context, token);
  access.GetDuvraCheckInTicket(url, context, "token", checkInUrl, componentTicket, doTicket);
  QORTyxHelperTestAccess::ImportInputs in{"/p/a.QORPart", "/p/a.hvl", "/p/a.stp", "/p/a.vkzprt",
                                          "receipt-a", "receipt-d", "ID-1", "stamp", "title",
                                          "description", "0123456789abcdef0123456789abcdef",
                                          "0123456789abcdef0123456789abcdef",
                                          "0123456789abcdef0123456789abcdef", ""};
  access.CollabSpaceImport(url, context, "token", in, objectId);
  access.FindDuvraObject(url, context, "token", "ID-1", answer);
}


std::mutex g_mutex;
std::string g_body;

QORLoopbackServer& Server() {
  static QORLoopbackServer* server = [] {
    auto* s = new QORLoopbackServer;
    s->SetHandler([](const QORRecordedRequest&) {
      std::lock_guard<std::mutex> lock(g_mutex);
      return QORScriptedAnswer::Text(200, g_body);
    });
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QORFuzzSilenceStdout();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_body.assign(reinterpret_cast<const char*>(data), size);
  }
  QORTyxHelper helper;
  ReadAnswers(helper, QORUnicodeString(Server().Url()));
  Server().ForgetRequests();
  return 0;
}
