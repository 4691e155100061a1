// The part metadata readers (time stamp, title, description) on any file.
#include <cstdint>

#include "QORFuzzSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QORUnicodeString path(QORFuzzWriteInput("metadata.txt", data, size));
  QORTyxHelper helper;
  QORTyxHelperTestAccess access(helper);
  QORUnicodeString stamp, title, description;
  access.GetTimestamp(path, stamp);
  access.GetTitle(path, title);
  access.GetDescription(path, description);
  return 0;
}
