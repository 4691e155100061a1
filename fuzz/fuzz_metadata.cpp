// The part metadata readers (time stamp, title, description) on any file.
#include <cstdint>

#include "QORFuzzSupport.h"
#include "QORTyxHelper.h"

class QORTyxHelperTestAccess {
 public:
  static void ReadAll(QORTyxHelper& h, QORUnicodeString& path) {
    QORUnicodeString stamp, title, description;
    h.GetTimestamp(path, stamp);
    h.GetTitle(path, title);
    h.GetDescription(path, description);
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QORUnicodeString path(QORFuzzWriteInput("metadata.txt", data, size));
  QORTyxHelper helper;
  QORTyxHelperTestAccess::ReadAll(helper, path);
  return 0;
}
