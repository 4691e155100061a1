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
  // so that they run meanwhile; unless two of them would meet in one file,
  // when each runs in its turn below. Runs still going when a step fails
  // are awaited on the way out.
  QORTyxFingerprintRuns fingerprints;
  QORTyxFingerprintRuns* ahead =
      QORTyxFingerprintRuns::CanRunAtOnce({partFile, visualizationFile, stepFile, vkzFile})
          ? &fingerprints
          : nullptr;
  QORUnicodeString receiptAuth, receiptDO;
  TYX_RETURN_IF_FAILED(CheckInAuthFiles(checkInUrl, componentTicket, token, partFile,
                                        visualizationFile, receiptAuth, ahead));
  TYX_RETURN_IF_FAILED(
      CheckInDOFiles(checkInUrl, derivedOutputTicket, token, stepFile, vkzFile, receiptDO, ahead));

  // A metadata file without a time stamp leaves the stamp empty.
  QORUnicodeString importStamp;
  TYX_RETURN_IF_FAILED(GetTimestamp(metadataFile, importStamp));

  QORUnicodeString partMD5, visualizationMD5, stepMD5, vkzMD5;
  TYX_RETURN_IF_FAILED(CreatMD5Hash(partFile, partMD5, ahead));
  TYX_RETURN_IF_FAILED(CreatMD5Hash(visualizationFile, visualizationMD5, ahead));
  TYX_RETURN_IF_FAILED(CreatMD5Hash(stepFile, stepMD5, ahead));
  // The VKZ part file is optional: a fingerprint that fails leaves it empty.
  if (!vkzFile.IsEmpty()) CreatMD5Hash(vkzFile, vkzMD5, ahead);

  QORUnicodeString createdId;
  HRESULT hr = CollabSpaceImport(serverUrl, securityContext, token, partFile, visualizationFile,
                                 stepFile, vkzFile, receiptAuth, receiptDO, importId, importStamp,
                                 title, description, partMD5, visualizationMD5, stepMD5, vkzMD5,
                                 createdId);
  if (SUCCEEDED(hr)) objectId = createdId;
  return hr;
} catch (...) {
  return TyxResultOfException();
}
