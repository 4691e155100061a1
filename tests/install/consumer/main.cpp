// A module of the client that uses the installed library the way a calling
// module does: every public operation of QORTyxHelper and QORTyxMappingAccess,
// against the local web services, the batch server and the store that the
// environment names (WendraUrl, QOR_SECURITY_CONTEXT, QOR_HOME).
//
//   consumer WORK IMPORT_ID ROOT_EXTERNAL_ID
//
// WORK holds part/ (the sample supplier part) and package/ (the sample
// exchange package). Prints one line per check, "ok NAME" or "FAILED NAME:
// why", and exits with 0 when every check passed.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "QORTyxHelper.h"
#include "QORTyxMappingAccess.h"
#include "plm/QORIPLMComponent.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QORPLMID.h"

namespace {

int g_failures = 0;

void Check(const char* name, bool passed, const std::string& why) {
  if (passed) {
    printf("ok %s\n", name);
  } else {
    printf("FAILED %s: %s\n", name, why.c_str());
    ++g_failures;
  }
}

std::string Hex(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// "hr" is "expected" and "alsoPassed" holds, or the check fails. Callers make
// the call before, so that "alsoPassed" sees its outputs.
void CheckCode(const char* name, HRESULT expected, HRESULT hr, bool alsoPassed = true,
               const std::string& why = "") {
  Check(name, hr == expected && alsoPassed,
        hr == expected ? why : "gave " + Hex(hr) + " instead of " + Hex(expected));
}

std::string Text(const QORUnicodeString& s) { return s.ToUTF8(); }

std::string PlmidOf(QORIAdpPLMIdentificator* identificator) {
  QORPLMID plmid;
  if (identificator) identificator->GetPLMID(plmid);
  return Text(plmid.ToString());
}

bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void WebImportAndOpening(const std::string& work, const std::string& importId) {
  QORTyxHelper helper;
  std::string part = work + "/part/";
  QORUnicodeString objectId;
  HRESULT hr = helper.ImportIntoDuvra(
      QORUnicodeString(importId), "Plain washer for the install check", "Washer M8",
      QORUnicodeString(part + "bolt.QORPart"), QORUnicodeString(part + "bolt.hvl"),
      QORUnicodeString(part + "bolt.stp"), QORUnicodeString(part + "bolt.vkzprt"),
      QORUnicodeString(part + "bolt_timestamp.csv"), objectId);
  CheckCode("ImportIntoDuvra", S_OK, hr, Text(objectId).size() == 32,
            "object identifier '" + Text(objectId) + "'");

  QORUnicodeString answer;
  hr = helper.FindDuvraObject(QORUnicodeString(importId), answer);
  CheckCode("FindDuvraObject", S_OK, hr, Text(answer).find(Text(objectId)) != std::string::npos,
            "answer without the object: " + Text(answer));

  QORListValQORUnicodeString physicalIds;
  physicalIds.Append(objectId);
  QORListValQORPLMID plmids;
  hr = helper.PLMIDCompletion(physicalIds, plmids);
  CheckCode("PLMIDCompletion", S_OK, hr,
            plmids.Size() == 1 && Text(plmids[1].ToString()) == Text(objectId),
            "PLMIDs do not name the imported object");

  QOROmbLifeCycleRootsBag bag;
  QORIPLMComponent_var component;
  hr = helper.OpenImportedPart(plmids, 1, bag, component);
  QORPLMID opened;
  if (component) component->GetPLMID(opened);
  CheckCode("OpenImportedPart", S_OK, hr, Text(opened.ToString()) == Text(objectId),
            "opened '" + Text(opened.ToString()) + "'");
  QORListValQORPLMID none;
  QORIPLMComponent_var nothing;
  CheckCode("OpenImportedPart with no PLMID", E_INVALIDARG,
            helper.OpenImportedPart(none, 1, bag, nothing));
}

void PackageImportAndRoot(const std::string& work, const std::string& rootExternalId) {
  QORUnicodeString manifest(work + "/package/bolt_assembly.kvdx.xml");
  Check("static state before the batch server",
        QORTyxHelper::_serverStatus == 9 && QORTyxHelper::_sServerUuid == nullptr,
        "server status " + std::to_string(QORTyxHelper::_serverStatus));
  QORTyxHelper helper;
  HRESULT hr = helper.Initialize(manifest);
  CheckCode("Initialize", S_OK, hr, QORTyxHelper::_sServerUuid != nullptr,
            "no batch server identifier");
  CheckCode("RequestServerInit", S_OK, helper.RequestServerInit());
  QORUnicodeString message;
  hr = helper.ImportKVDXFile(message);
  CheckCode("ImportKVDXFile", S_OK, hr, true, Text(message));

  QORIAdpPLMIdentificator* root = nullptr;
  hr = helper.GetRootAdpPLMIdentificator(root);
  std::string rootPlmid = PlmidOf(root);
  CheckCode("GetRootAdpPLMIdentificator", S_OK, hr, root && rootPlmid.size() == 32,
            "root '" + rootPlmid + "'");
  if (root) root->Release();

  QORTyxHelper other;
  QORIAdpPLMIdentificator_var fromManifest;
  hr = other.GetRootAdpPLMIdentificator(manifest, fromManifest);
  CheckCode("GetRootAdpPLMIdentificator from a manifest", S_OK, hr,
            PlmidOf(fromManifest) == rootPlmid, "root '" + PlmidOf(fromManifest) + "'");

  QOROmbLifeCycleRootsBag bag;
  hr = helper.OpenRoot(bag);
  QORIPLMComponent* opened = bag.Size() == 1 ? QORCast<QORIPLMComponent>(bag.GetRoot(1)) : nullptr;
  QORPLMID openedPlmid;
  if (opened) opened->GetPLMID(openedPlmid);
  CheckCode("OpenRoot", S_OK, hr, Text(openedPlmid.ToString()) == rootPlmid,
            std::to_string(bag.Size()) + " roots in the bag");

  QORIAdpPLMIdentificator* mapped = nullptr;
  QORTyxMappingAccess access(QORUnicodeString(rootExternalId.c_str()));
  hr = access.GetPLMIdentificator(mapped);
  CheckCode("QORTyxMappingAccess::GetPLMIdentificator", S_OK, hr, PlmidOf(mapped) == rootPlmid,
            "mapped '" + PlmidOf(mapped) + "'");
  if (mapped) mapped->Release();
  QORIAdpPLMIdentificator* unmapped = nullptr;
  QORTyxMappingAccess unknown(QORUnicodeString("ORV-NOT-IMPORTED-0000"));
  hr = unknown.GetPLMIdentificator(unmapped);
  CheckCode("QORTyxMappingAccess::GetPLMIdentificator of an unknown identifier", E_INVALIDARG, hr,
            unmapped == nullptr);
  QORUnicodeString externalId;
  QORTyxMappingAccess fromObject(opened);
  CheckCode("QORTyxMappingAccess::GetExternalID", E_NOTIMPL, fromObject.GetExternalID(externalId));
}

void Files(const std::string& work) {
  QORTyxHelper helper;
  // The part alone in its folder (the web import left fingerprint files
  // beside the other copy).
  QORUnicodeString directory(work + "/conversion");
  QORUnicodeString file;
  HRESULT hr = helper.GetFilefromDirectory(directory, ".QORPart", file);
  CheckCode("GetFilefromDirectory", S_OK, hr, Text(file) == work + "/conversion/bolt.QORPart",
            "found '" + Text(file) + "'");

  QORFilePath partFile((work + "/conversion/bolt.QORPart").c_str());
  QORFilePath visualization;
  hr = helper.GetHVLFromQORPart(partFile, visualization);
  CheckCode("GetHVLFromQORPart", S_OK, hr, NonEmptyFile(work + "/conversion/bolt.hvl"),
            "no visualization file at '" + visualization.ToUTF8() + "'");

  QORUnicodeString missing(work + "/no-such-folder");
  QORUnicodeString none;
  CheckCode("GetFilefromDirectory of a missing folder", E_FAIL,
            helper.GetFilefromDirectory(missing, ".stp", none));
  QORUnicodeString reason;
  helper.GetLastFailureReason(reason);
  Check("GetLastFailureReason", Text(reason).find("no-such-folder") != std::string::npos,
        "reason '" + Text(reason) + "'");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: consumer WORK IMPORT_ID ROOT_EXTERNAL_ID\n");
    return 2;
  }
  Check("trace", std::string(s_QORTyxTrace.GetName()) == "OrvaneIntegration",
        s_QORTyxTrace.GetName());
  WebImportAndOpening(argv[1], argv[2]);
  PackageImportAndRoot(argv[1], argv[3]);
  Files(argv[1]);
  return g_failures == 0 ? 0 : 1;
}
