// Web import of a supplier part: discovery, token, ticket, both uploads
// (each starting its files' fingerprints), the import stamp, the
// fingerprints' digests, then the import request.
#include "QORTyxFingerprints.h"
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "navigation/QORKDRNavConnectionServices.h"

HRESULT QORTyxHelper::ImportIntoDuvra(QORUnicodeString importId, QORUnicodeString description,
                                      QORUnicodeString title, QORUnicodeString partFile,
                                      QORUnicodeString visualizationFile, QORUnicodeString stepFile,
                                      QORUnicodeString vkzFile, QORUnicodeString metadataFile,
                                      QORUnicodeString& objectId) try {
  TyxBeginOperation();
  QORUnicodeString serverUrl = GetServerURL();
  QORUnicodeString securityContext;
  TYX_RETURN_IF_FAILED(QORKDRNavConnectionServices::GetCurrentSecurityContext(securityContext));
  QORUnicodeString token;
  TYX_RETURN_IF_FAILED(GetDuvraCSRFToken(serverUrl, securityContext, token));

  QORUnicodeString checkInUrl, componentTicket, derivedOutputTicket;
  TYX_RETURN_IF_FAILED(GetDuvraCheckInTicket(serverUrl, securityContext, token, checkInUrl,
                                             componentTicket, derivedOutputTicket));
  // Each upload starts its files' fingerprints as its bytes begin to travel,
  // so that they run meanwhile, into a private folder: nothing beside the
  // files changes until both uploads and the time stamp are done, and each
  // output file is put in place in the fingerprints' own order below. Runs
  // still going when a step fails are awaited on the way out, and their
  // outputs dropped.
  QORTyxFingerprintRuns fingerprints;
  QORUnicodeString receiptAuth, receiptDO;
  TYX_RETURN_IF_FAILED(CheckInAuthFiles(checkInUrl, componentTicket, token, partFile,
                                        visualizationFile, receiptAuth, &fingerprints));
  TYX_RETURN_IF_FAILED(CheckInDOFiles(checkInUrl, derivedOutputTicket, token, stepFile, vkzFile,
                                      receiptDO, &fingerprints));

  // A metadata file without a time stamp leaves the stamp empty.
  QORUnicodeString importStamp;
  TYX_RETURN_IF_FAILED(GetTimestamp(metadataFile, importStamp));

  QORUnicodeString partMD5, visualizationMD5, stepMD5, vkzMD5;
  TYX_RETURN_IF_FAILED(CreatMD5Hash(partFile, partMD5, &fingerprints));
  TYX_RETURN_IF_FAILED(CreatMD5Hash(visualizationFile, visualizationMD5, &fingerprints));
  TYX_RETURN_IF_FAILED(CreatMD5Hash(stepFile, stepMD5, &fingerprints));
  // The VKZ part file is optional: a fingerprint that fails leaves it empty.
  if (!vkzFile.IsEmpty()) CreatMD5Hash(vkzFile, vkzMD5, &fingerprints);

  QORUnicodeString createdId;
  HRESULT hr =
      CollabSpaceImport(serverUrl, securityContext, token, partFile, visualizationFile, stepFile,
                        vkzFile, receiptAuth, receiptDO, importId, importStamp, title, description,
                        partMD5, visualizationMD5, stepMD5, vkzMD5, createdId);
  if (SUCCEEDED(hr)) objectId = createdId;
  return hr;
} catch (...) {
  return TyxResultOfException();
}
