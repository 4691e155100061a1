// Reaches the helper's private operations and members from the tests and
// the fuzz programs: the web operations through an instance that wraps a
// helper, the batch, identification and helper-object ones as statics.
#pragma once

#include <cstdlib>
#include <cstring>

#include "QORTyxHelper.h"
#include "batch/QORBatClientMonitor.h"
#include "plm/QOROmx.h"
#include "plm/QORPLMID.h"
#include "system/QORMemory.h"

class QORTyxHelperTestAccess {
 public:
  explicit QORTyxHelperTestAccess(QORTyxHelper& helper) : _h(helper) {}

  QORUnicodeString GetServerURL() { return _h.GetServerURL(); }
  HRESULT GetDuvraCSRFToken(const QORUnicodeString& url, const QORUnicodeString& context,
                            QORUnicodeString& token) {
    return _h.GetDuvraCSRFToken(url, context, token);
  }
  HRESULT FindDuvraObject(const QORUnicodeString& url, const QORUnicodeString& context,
                          const QORUnicodeString& token, const QORUnicodeString& importId,
                          QORUnicodeString& answer) {
    return _h.FindDuvraObject(url, context, token, importId, answer);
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
  HRESULT CheckInDOFiles(const QORUnicodeString& url, const QORUnicodeString& ticket,
                         const QORUnicodeString& token, const QORUnicodeString& step,
                         const QORUnicodeString& vkz, QORUnicodeString& receipt) {
    return _h.CheckInDOFiles(url, ticket, token, step, vkz, receipt);
  }
  HRESULT CreateCheckInAuthBuffer(const QORUnicodeString& ticket, const QORUnicodeString& part,
                                  const QORUnicodeString& hvl, const QORUnicodeString& boundary,
                                  QORBinary& body) {
    return _h.CreateCheckInAuthBuffer(ticket, part, hvl, boundary, body);
  }
  HRESULT CreateCheckInDOBuffer(const QORUnicodeString& ticket, const QORUnicodeString& step,
                                const QORUnicodeString& vkz, const QORUnicodeString& boundary,
                                QORBinary& body) {
    return _h.CreateCheckInDOBuffer(ticket, step, vkz, boundary, body);
  }
  HRESULT ReadBinaryFile(const QORUnicodeString& path, QORBinary& bytes) {
    return _h.ReadBinaryFile(path, bytes);
  }
  // The fourteen inputs, in the operation's order.
  struct ImportInputs {
    QORUnicodeString part, hvl, step, vkz, receiptAuth, receiptDO, importId, stamp, title,
        description, partMD5, hvlMD5, stepMD5, vkzMD5;
  };
  HRESULT CreateImportContent(const ImportInputs& in, QORUnicodeString& request) {
    return _h.CreateImportContent(in.part, in.hvl, in.step, in.vkz, in.receiptAuth, in.receiptDO,
                                  in.importId, in.stamp, in.title, in.description, in.partMD5,
                                  in.hvlMD5, in.stepMD5, in.vkzMD5, request);
  }
  HRESULT CollabSpaceImport(const QORUnicodeString& url, const QORUnicodeString& context,
                            const QORUnicodeString& token, const ImportInputs& in,
                            QORUnicodeString& objectId) {
    return _h.CollabSpaceImport(url, context, token, in.part, in.hvl, in.step, in.vkz,
                                in.receiptAuth, in.receiptDO, in.importId, in.stamp, in.title,
                                in.description, in.partMD5, in.hvlMD5, in.stepMD5, in.vkzMD5,
                                objectId);
  }
  HRESULT CreatMD5Hash(const QORUnicodeString& path, QORUnicodeString& digest) {
    return _h.CreatMD5Hash(path, digest);
  }
  HRESULT GetTimestamp(QORUnicodeString& path, QORUnicodeString& stamp) {
    return _h.GetTimestamp(path, stamp);
  }
  HRESULT GetTitle(QORUnicodeString& path, QORUnicodeString& title) {
    return _h.GetTitle(path, title);
  }
  HRESULT GetDescription(QORUnicodeString& path, QORUnicodeString& description) {
    return _h.GetDescription(path, description);
  }


  // ---- Batch ----
  static HRESULT SetKVDXXML(QORTyxHelper& h, const QORUnicodeString& path) {
    return h.SetKVDXXML(path);
  }
  static HRESULT LaunchBatchServer(QORTyxHelper& h, QORBatClientMonitor* monitor) {
    return h.LaunchBatchServer(monitor);
  }
  static HRESULT LaunchBatchTask(QORTyxHelper& h, QORBatClientMonitor* monitor,
                                 QORUnicodeString& message) {
    return h.LaunchBatchTask(monitor, message);
  }
  // What runs at process exit: removes the server's logs and kills it.
  static int Cleanup() { return QORTyxHelper::Cleanup(0); }
  // Sets the process-wide batch state as a freshly loaded library has it,
  // with "uuid" as the known server when given.
  static void ResetStatics(const char* uuid = nullptr, QORBatchStatus status = 9) {
    QORMemory::FreeText(QORTyxHelper::_sServerUuid);
    QORTyxHelper::_sServerUuid = QORMemory::DuplicateText(uuid);
    QORTyxHelper::_serverStatus = status;
    QORTyxHelper::_uXMLParameterPath = "";
  }

  // ---- The helper object's members ----
  static unsigned char IsInitialized(QORTyxHelper& h) { return h.IsInitialized(); }
  static QORUnicodeString& XMLPath(QORTyxHelper& h) { return h._uXMLPath; }
  static QORUnicodeString& ReportName(QORTyxHelper& h) { return h._usReportName; }
  static QORUnicodeString& ExternalID(QORTyxHelper& h) { return h._usExternalID; }
  static QORBatClientMonitor* Monitor(QORTyxHelper& h) { return h._pBatchMonitor; }

  // ---- Identification ----
  static void SetManifest(QORTyxHelper& h, const char* path, const char* externalId) {
    h._uXMLPath = path;
    h._usExternalID = externalId;
  }
  static HRESULT GetPLMIDs(QORTyxHelper& h, QOROmxOMap<QORUnicodeString, QORPLMID>& map) {
    return h.GetPLMIDs(map);
  }

 private:
  QORTyxHelper& _h;
};
