// The answers the web services read (CSRF token, check-in ticket, import
// answer, lookup), served by a loopback server with the input as the body.
#include <cstdint>
#include <mutex>
#include <string>

#include "QORFuzzSupport.h"
#include "QORLoopbackServer.h"
#include "QORTyxHelper.h"

class QORTyxHelperTestAccess {
 public:
  static void ReadAnswers(QORTyxHelper& h, const QORUnicodeString& url) {
    QORUnicodeString context("ctx"), token, checkInUrl, componentTicket, doTicket, objectId,
        answer;
    h.GetDuvraCSRFToken(url, context, token);
    h.GetDuvraCheckInTicket(url, context, "token", checkInUrl, componentTicket, doTicket);
    h.CollabSpaceImport(url, context, "token", "/p/a.QORPart", "/p/a.hvl", "/p/a.stp",
                        "/p/a.vkzprt", "receipt-a", "receipt-d", "ID-1", "stamp", "title",
                        "description", "0123456789abcdef0123456789abcdef",
                        "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef",
                        "", objectId);
    h.FindDuvraObject(url, context, "token", "ID-1", answer);
  }
};

namespace {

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
  QORTyxHelperTestAccess::ReadAnswers(helper, QORUnicodeString(Server().Url()));
  return 0;
}
