// The package manifest reader on any file.
#include <cstdint>

#include "QORFuzzSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QORFuzzSilenceStdout();
  QORUnicodeString path(QORFuzzWriteInput("manifest.xml", data, size));
  QORTyxHelper helper;
  QORTyxHelperTestAccess::SetKVDXXML(helper, path);
  return 0;
}
