// QORTyxHelper: the integration of catalogue parts from the part-supply
// service into the platform. A caller constructs a helper, calls its
// operations and destroys it. Web import: ImportIntoDuvra, FindDuvraObject.
// Batch package import: Initialize, then ImportKVDXFile. Reaching the
// imported objects: GetRootAdpPLMIdentificator, OpenRoot, PLMIDCompletion,
// OpenImportedPart. Files: GetFilefromDirectory, GetHVLFromQORPart.
//
// Every operation returns an HRESULT (success: non-negative); outputs are
// written only when the operation has a value for them, so callers pass
// fresh, empty outputs. No exception leaves an operation: any operation may
// also give E_OUTOFMEMORY when memory ran out, or E_FAIL for another
// failure it did not expect, with the reason kept (GetLastFailureReason).
//
// Thread safety: the helpers of one process share process-wide state
// (discovered server, batch server) without a lock; use them from one thread
// at a time.
#pragma once

#include "QORTyxExport.h"
#include "batch/QORBatClientMonitor.h"
#include "component/QORBaseUnknown.h"
#include "http/QORHttpClient.h"
#include "system/QORBinary.h"
#include "system/QORFilePath.h"
#include "system/QORList.h"
#include "system/QORTrace.h"
#include "system/QORUnicodeString.h"

class QORPLMID;
typedef QORListVal<QORPLMID> QORListValQORPLMID;
class QORIAdpPLMIdentificator;
typedef QORSmartPtr<QORIAdpPLMIdentificator> QORIAdpPLMIdentificator_var;
class QORIPLMComponent;
typedef QORSmartPtr<QORIPLMComponent> QORIPLMComponent_var;
class QOROmbLifeCycleRootsBag;
class QORTyxFingerprintRuns;
template <class K, class V>
class QOROmxOMap;

// The module's trace: every trace line of the library goes through it.
extern QORTYX_EXPORT QORTrace s_QORTyxTrace;

class QORTYX_EXPORT QORTyxHelper {
 public:
  QORTyxHelper();
  // Leaves the process-wide state and the batch server as they are.
  virtual ~QORTyxHelper();
  QORTyxHelper(const QORTyxHelper&) = delete;
  QORTyxHelper& operator=(const QORTyxHelper&) = delete;

  // ---- Batch package import ----

  // Starts the batch server if none runs yet (its result is not examined)
  // and reads the package manifest at "manifestPath". Returns the manifest
  // reading's result, or E_FAIL for an empty path.
  HRESULT Initialize(const QORUnicodeString& manifestPath);
  // Writes the batch parameter file and starts the batch server once per
  // process. Returns S_OK or the failing step's code.
  HRESULT RequestServerInit();
  // Imports the package read by Initialize as a task on the batch server.
  // On a failed task "message" receives the task's return message (when it
  // left one). Returns the task's result, or E_FAIL.
  HRESULT ImportKVDXFile(QORUnicodeString& message);

  // ---- Web import ----

  // Imports one supplier part into the storage service; "objectId" receives
  // the created object's identifier on success. Returns the import
  // request's result, or the failing step's code (E_UNEXPECTED when the user
  // has no access to the common space).
  HRESULT ImportIntoDuvra(QORUnicodeString importId, QORUnicodeString description,
                          QORUnicodeString title, QORUnicodeString partFile,
                          QORUnicodeString visualizationFile, QORUnicodeString stepFile,
                          QORUnicodeString vkzFile, QORUnicodeString metadataFile,
                          QORUnicodeString& objectId);
  // Looks up the object imported under "importId"; "answer" receives the
  // service's answer text. Returns S_OK, or the failing step's code.
  HRESULT FindDuvraObject(QORUnicodeString importId, QORUnicodeString& answer);

  // ---- Identification and opening ----

  // The identificator of the imported package's root. REQUIRES:
  // "identificator" is null on entry; on success it carries one reference
  // that the caller releases.
  HRESULT GetRootAdpPLMIdentificator(QORIAdpPLMIdentificator*& identificator);
  // The same, initialising the helper from "manifestPath" when it knows no
  // root yet. "identificator" is always assigned (null when nothing found).
  HRESULT GetRootAdpPLMIdentificator(const QORUnicodeString& manifestPath,
                                     QORIAdpPLMIdentificator_var& identificator);
  // Puts the imported root into "bag", loading it when the session does not
  // hold it yet.
  HRESULT OpenRoot(QOROmbLifeCycleRootsBag& bag);
  // Opens the objects "plmids" in open mode 1 or 2; "component" receives the
  // first object opened. Returns the open service's result, or E_INVALIDARG
  // (no service call) for an empty list or another mode. The identificators
  // handed to the open service are released after the call.
  HRESULT OpenImportedPart(QORListValQORPLMID& plmids, int mode, QOROmbLifeCycleRootsBag& bag,
                           QORIPLMComponent_var& component);
  // Appends to "plmids" the PLMID of each physical identifier, in order
  // (QORPLMID_Null where none was found). Returns S_OK.
  HRESULT PLMIDCompletion(const QORListValQORUnicodeString& physicalIds,
                          QORListValQORPLMID& plmids);

  // ---- Files ----

  // Gives in "file" the first entry of "directory" whose name holds
  // "extension" after its first character (as given, else in lower case).
  // The output is left as it was when nothing matches. Returns E_FAIL when
  // the directory cannot be opened, else the result of closing it.
  HRESULT GetFilefromDirectory(QORUnicodeString& directory, const QORUnicodeString& extension,
                               QORUnicodeString& file);
  // Converts the part file into a visualization file beside it (extension
  // "hvl"), whose path goes to "visualizationFile". Returns the write's
  // result, E_NOTIMPL when a document component cannot be created, or the
  // failing preparation step's code.
  HRESULT GetHVLFromQORPart(QORFilePath& partFile, QORFilePath& visualizationFile);

  // ---- Failure reasons ----

  // Why the latest operation of a QORTyxHelper called on this thread failed,
  // in words a user can act on: one line of UTF-8 that names what failed and
  // why, for example "cannot connect to http://127.0.0.1:9/environment/list:
  // Connection refused" or "no object is mapped to the package root 'X': the
  // package has not been imported". It is the first failure that a platform
  // service or the library itself recorded since that operation began (what
  // failed after it is most often its consequence). The result codes, trace
  // lines and messages of the operations are the same with or without it.
  // Returns S_OK with "reason" set, or S_FALSE ("reason" untouched) when
  // nothing was recorded: the operation succeeded, or its code says it all.
  // Each thread has its own reasons.
  static HRESULT GetLastFailureReason(QORUnicodeString& reason);

  // ---- Process-wide state ----

  static QORUnicodeString _collabSpaceUrl;
  static QORUnicodeString _usTelmorURL;
  static QORUnicodeString _usFederatedURL;
  static QORUnicodeString _usWendraURL;
  static QORUnicodeString _usTenantId;
  static QORUnicodeString _usTenantNls;
  static char* _sServerUuid;
  static QORBatchStatus _serverStatus;
  static QORUnicodeString _uXMLParameterPath;

 private:
  friend class QORTyxHelperTestAccess;

  QORTYX_LOCAL unsigned char IsInitialized();

  QORTYX_LOCAL HRESULT SetKVDXXML(const QORUnicodeString& manifestPath);
  QORTYX_LOCAL HRESULT LaunchBatchServer(QORBatClientMonitor* monitor);
  QORTYX_LOCAL HRESULT LaunchBatchTask(QORBatClientMonitor* monitor, QORUnicodeString& message);
  QORTYX_LOCAL static int Cleanup(int unused);

  QORTYX_LOCAL QORUnicodeString GetServerURL();
  QORTYX_LOCAL HRESULT GetDuvraCSRFToken(const QORUnicodeString& serverUrl,
                                         const QORUnicodeString& securityContext,
                                         QORUnicodeString& token);
  QORTYX_LOCAL HRESULT FindDuvraObject(const QORUnicodeString& serverUrl,
                                       const QORUnicodeString& securityContext,
                                       const QORUnicodeString& csrfToken,
                                       const QORUnicodeString& importId, QORUnicodeString& answer);
  QORTYX_LOCAL HRESULT GetDuvraCheckInTicket(const QORUnicodeString& serverUrl,
                                             const QORUnicodeString& securityContext,
                                             const QORUnicodeString& csrfToken,
                                             QORUnicodeString& checkInUrl,
                                             QORUnicodeString& componentTicket,
                                             QORUnicodeString& derivedOutputTicket);
  QORTYX_LOCAL HRESULT CheckInAuthFiles(const QORUnicodeString& checkInUrl,
                                        const QORUnicodeString& ticket,
                                        const QORUnicodeString& csrfToken,
                                        const QORUnicodeString& partFile,
                                        const QORUnicodeString& visualizationFile,
                                        QORUnicodeString& receipt,
                                        QORTyxFingerprintRuns* fingerprints = nullptr);
  QORTYX_LOCAL HRESULT CheckInDOFiles(const QORUnicodeString& checkInUrl,
                                      const QORUnicodeString& ticket,
                                      const QORUnicodeString& csrfToken,
                                      const QORUnicodeString& stepFile,
                                      const QORUnicodeString& vkzFile, QORUnicodeString& receipt,
                                      QORTyxFingerprintRuns* fingerprints = nullptr);
  QORTYX_LOCAL HRESULT CreateCheckInAuthBuffer(const QORUnicodeString& ticket,
                                               const QORUnicodeString& partFile,
                                               const QORUnicodeString& visualizationFile,
                                               const QORUnicodeString& boundary, QORBinary& body);
  QORTYX_LOCAL HRESULT CreateCheckInDOBuffer(const QORUnicodeString& ticket,
                                             const QORUnicodeString& stepFile,
                                             const QORUnicodeString& vkzFile,
                                             const QORUnicodeString& boundary, QORBinary& body);
  QORTYX_LOCAL HRESULT ReadBinaryFile(const QORUnicodeString& path, QORBinary& bytes);
  QORTYX_LOCAL HRESULT
  CollabSpaceImport(const QORUnicodeString& serverUrl, const QORUnicodeString& securityContext,
                    const QORUnicodeString& csrfToken, const QORUnicodeString& partFile,
                    const QORUnicodeString& visualizationFile, const QORUnicodeString& stepFile,
                    const QORUnicodeString& vkzFile, const QORUnicodeString& receiptAuth,
                    const QORUnicodeString& receiptDO, const QORUnicodeString& importId,
                    const QORUnicodeString& importStamp, const QORUnicodeString& title,
                    const QORUnicodeString& description, const QORUnicodeString& partMD5,
                    const QORUnicodeString& visualizationMD5, const QORUnicodeString& stepMD5,
                    const QORUnicodeString& vkzMD5, QORUnicodeString& objectId);
  QORTYX_LOCAL HRESULT CreateImportContent(
      const QORUnicodeString& partFile, const QORUnicodeString& visualizationFile,
      const QORUnicodeString& stepFile, const QORUnicodeString& vkzFile,
      const QORUnicodeString& receiptAuth, const QORUnicodeString& receiptDO,
      const QORUnicodeString& importId, const QORUnicodeString& importStamp,
      const QORUnicodeString& title, const QORUnicodeString& description,
      const QORUnicodeString& partMD5, const QORUnicodeString& visualizationMD5,
      const QORUnicodeString& stepMD5, const QORUnicodeString& vkzMD5, QORUnicodeString& request);
  // "fingerprints": where the uploads start each file's fingerprint as the
  // upload begins, and where CreatMD5Hash takes a digest so started (null:
  // each fingerprint runs when it is asked for).
  QORTYX_LOCAL HRESULT CreatMD5Hash(const QORUnicodeString& path, QORUnicodeString& digest,
                                    QORTyxFingerprintRuns* fingerprints = nullptr);
  QORTYX_LOCAL HRESULT GetTimestamp(QORUnicodeString& path, QORUnicodeString& stamp);
  QORTYX_LOCAL HRESULT GetTitle(QORUnicodeString& path, QORUnicodeString& title);
  QORTYX_LOCAL HRESULT GetDescription(QORUnicodeString& path, QORUnicodeString& description);

  QORTYX_LOCAL HRESULT GetPLMIDs(QOROmxOMap<QORUnicodeString, QORPLMID>& map);

  QORUnicodeString _uXMLPath;
  QORUnicodeString _usReportName;
  QORUnicodeString _usExternalID;
  QORBatClientMonitor* _pBatchMonitor;
  QORHttpClient _httpClient;
};
