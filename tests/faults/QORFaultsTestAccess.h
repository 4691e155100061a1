// Reaches the helper's private operations and process-wide batch state from
// the fault tests.
#pragma once

#include <cstdlib>
#include <cstring>

#include "QORTyxHelper.h"

class QORTyxHelperTestAccess {
 public:
  explicit QORTyxHelperTestAccess(QORTyxHelper& helper) : _h(helper) {}

  QORUnicodeString GetServerURL() { return _h.GetServerURL(); }
  HRESULT GetDuvraCSRFToken(const QORUnicodeString& url, const QORUnicodeString& context,
                            QORUnicodeString& token) {
    return _h.GetDuvraCSRFToken(url, context, token);
  }
  HRESULT GetDuvraCheckInTicket(const QORUnicodeString& url, const QORUnicodeString& context,
                                const QORUnicodeString& token, QORUnicodeString& checkInUrl,
                                QORUnicodeString& componentTicket,
                                QORUnicodeString& derivedOutputTicket) {
    return _h.GetDuvraCheckInTicket(url, context, token, checkInUrl, componentTicket,
                                    derivedOutputTicket);
  }
  HRESULT CheckInAuthFiles(const QORUnicodeString& url, const QORUnicodeString& ticket,
                           const QORUnicodeString& token, const QORUnicodeString& part,
                           const QORUnicodeString& hvl, QORUnicodeString& receipt) {
    return _h.CheckInAuthFiles(url, ticket, token, part, hvl, receipt);
  }

  // The batch state of a freshly loaded library.
  static void ResetBatchStatics() {
    free(QORTyxHelper::_sServerUuid);
    QORTyxHelper::_sServerUuid = nullptr;
    QORTyxHelper::_serverStatus = 9;
    QORTyxHelper::_uXMLParameterPath = "";
  }
  // What runs at process exit: removes the server's logs and kills it.
  static int Cleanup() { return QORTyxHelper::Cleanup(0); }

 private:
  QORTyxHelper& _h;
};
