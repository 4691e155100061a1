// Imports a supplier part, as the part-supply service delivers it, into the
// platform's storage service, then finds it again and turns the created
// object's identifier into a PLM identifier: what a module of the client
// does with QORTyxHelper.
//
//   import_part [-WendraUrl URL] PART_FOLDER IMPORT_ID TITLE
//
// PART_FOLDER holds the part file (*.QORPart), its STEP file (*.stp), its
// time-stamp file (*_timestamp.csv) and, when there is one, its VKZ part
// file (*.vkzprt). The visualization file (*.hvl) is made from the part file
// first. The library reads its settings itself: the launcher's URL from the
// WendraUrl variable or the -WendraUrl argument, the user's security context
// from QOR_SECURITY_CONTEXT, the store from QOR_HOME, where its trace goes
// from QOR_TRACE.
//
// Prints "visualization: ...", "object: ...", "plmid: ..." and exits 0; on a
// failure prints the step, its code and the library's reason on standard
// error and exits 1.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QORTyxHelper.h"
#include "plm/QORPLMID.h"

namespace {

// Says why "step" failed with "hr", and gives the exit status 1.
int Failed(const char* step, HRESULT hr) {
  QORUnicodeString reason;
  QORTyxHelper::GetLastFailureReason(reason);
  fprintf(stderr, "import_part: %s failed (0x%08X)%s%s\n", step, static_cast<unsigned>(hr),
          reason.IsEmpty() ? "" : ": ", reason.ToUTF8().c_str());
  return 1;
}

// The first file of "folder" whose name holds "extension" (in the byte order
// of the names), or an empty text.
QORUnicodeString FindFile(QORTyxHelper& helper, const std::string& folder, const char* extension) {
  QORUnicodeString directory(folder), file;
  helper.GetFilefromDirectory(directory, extension, file);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  // "-Name value" pairs are the client's own arguments, which the library
  // reads from the command line itself; the rest are this program's.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && i + 1 < argc)
      ++i;
    else
      args.push_back(argv[i]);
  }
  if (args.size() != 3) {
    fprintf(stderr, "usage: import_part [-WendraUrl URL] PART_FOLDER IMPORT_ID TITLE\n");
    return 2;
  }
  const std::string& folder = args[0];
  QORTyxHelper helper;

  // 1. The part's files. A missing one shows as the import's failure.
  QORUnicodeString part = FindFile(helper, folder, ".QORPart");
  QORUnicodeString step = FindFile(helper, folder, ".stp");
  QORUnicodeString vkz = FindFile(helper, folder, ".vkzprt");  // may be empty
  QORUnicodeString stamp = FindFile(helper, folder, "_timestamp.csv");
  if (part.IsEmpty()) {
    fprintf(stderr, "import_part: no part file (*.QORPart) in %s\n", folder.c_str());
    return 1;
  }

  // 2. The visualization file, beside the part file.
  QORFilePath partFile(part), visualization;
  HRESULT hr = helper.GetHVLFromQORPart(partFile, visualization);
  if (FAILED(hr)) return Failed("GetHVLFromQORPart", hr);
  printf("visualization: %s\n", visualization.ToUTF8().c_str());

  // 3. The web import: both uploads, the fingerprints, the import request.
  QORUnicodeString objectId;
  hr = helper.ImportIntoDuvra(args[1].c_str(), "Imported by the example module", args[2].c_str(),
                              part, visualization, step, vkz, stamp, objectId);
  if (FAILED(hr)) return Failed("ImportIntoDuvra", hr);
  printf("object: %s\n", objectId.ToUTF8().c_str());

  // 4. The object again, by its import identifier.
  QORUnicodeString answer;
  hr = helper.FindDuvraObject(args[1].c_str(), answer);
  if (FAILED(hr)) return Failed("FindDuvraObject", hr);
  if (answer.ToUTF8().find(objectId.ToUTF8()) == std::string::npos) {
    fprintf(stderr, "import_part: the lookup does not name %s: %s\n", objectId.ToUTF8().c_str(),
            answer.ToUTF8().c_str());
    return 1;
  }

  // 5. Its PLM identifier, for the client's open services.
  QORListValQORUnicodeString physicalIds;
  physicalIds.Append(objectId);
  QORListValQORPLMID plmids;
  hr = helper.PLMIDCompletion(physicalIds, plmids);
  if (FAILED(hr)) return Failed("PLMIDCompletion", hr);
  printf("plmid: %s\n", plmids[1].ToString().ToUTF8().c_str());
  return 0;
}
