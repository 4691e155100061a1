// Check-in ticket: the check-in URL and the two job tickets of a web import.
#include "QORTyxHelper.h"
#include "QORTyxWebCommon.h"
#include "json/QORJSON.h"

namespace {

const char kTicketRequest[] =
    "[{\"type\": \"Component\",\"filenumber\" : \"2\"},"
    "{\"type\": \"DerivedOutput\",\"filenumber\" : \"2\"}]";

// Whether "kind" occurs in "types" after its first character (an occurrence
// at the very start does not count: the answer writes the kind inside a
// list, so a bare kind name is not one of its entries).
bool Names(const QORUnicodeString& types, const char* kind) {
  return types.SearchSubString(kind, 0, QORSearchFirst) > 0;
}

}  // namespace

HRESULT QORTyxHelper::GetDuvraCheckInTicket(const QORUnicodeString& serverUrl,
                                            const QORUnicodeString& securityContext,
                                            const QORUnicodeString& csrfToken,
                                            QORUnicodeString& checkInUrl,
                                            QORUnicodeString& componentTicket,
                                            QORUnicodeString& derivedOutputTicket) {
  QORUnicodeString url = serverUrl + "/resources/xcadwq/checkinticket/v1";
  _httpClient.OpenRequest("POST", url, QORHttpClient::kKeepConnection, nullptr);
  QORTyxWeb::AddJsonHeaders(_httpClient, securityContext, &csrfToken);
  _httpClient.SendRequest(kTicketRequest, sizeof kTicketRequest - 1);

  uint32_t size = 0;
  char* block = nullptr;
  if (_httpClient.Download(size, &block) != 0) {
    QORHttpClient::FreeBlock(block);
    return E_FAIL;
  }
  JSON::JIStream reader;
  reader.Parse(block, true);
  QORListVal<JSON::JIStream> results;
  reader.ReadObjects("results", results);
  for (int i = 1; i <= results.Size(); ++i) {
    QORUnicodeString types;
    results[i].ReadString("types", types);
    if (Names(types, "Component")) {
      results[i].ReadString("ticket", componentTicket);
      results[i].ReadString("ticketurl", checkInUrl);
    } else if (Names(types, "DerivedOutput")) {
      results[i].ReadString("ticket", derivedOutputTicket);
    }
  }
  QORHttpClient::FreeBlock(block);
  bool complete =
      !checkInUrl.IsEmpty() && !componentTicket.IsEmpty() && !derivedOutputTicket.IsEmpty();
  return complete ? S_OK : E_FAIL;
}
