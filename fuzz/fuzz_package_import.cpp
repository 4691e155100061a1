// The batch server's package import on any manifest, into a store of the
// fuzz folder.
#include <cstdint>
#include <string>

#include "QORBatchLog.h"
#include "QORFuzzSupport.h"
#include "QORPackageImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QORBatchLog* log = new QORBatchLog(-1, -1);  // warnings go nowhere
  QORPackageImportRequest request;
  request.manifest = QORFuzzWriteInput("package.xml", data, size);
  request.siteId = "FUZZ-SITE";
  request.storePath = QORFuzzFolder() + "/plm.db";
  QORPackageImportResult result;
  QORImportPackage(request, result, *log);
  return 0;
}
