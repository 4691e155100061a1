// The package manifest reader on any file, read both ways: as a stream (the
// platform's builder) and as a document with XPath (a builder that cannot
// stream). Both must give the same result and the same members.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QORFuzzSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"
#include "QORXMLTestBuilders.h"

namespace {

struct Reading {
  HRESULT hr;
  std::string path, external;
};

Reading Read(const QORUnicodeString& path) {
  QORTyxHelper helper;
  QORTyxHelperTestAccess::ExternalID(helper) = "before";
  HRESULT hr = QORTyxHelperTestAccess::SetKVDXXML(helper, path);
  return {hr, QORTyxHelperTestAccess::XMLPath(helper).ToUTF8(),
          QORTyxHelperTestAccess::ExternalID(helper).ToUTF8()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QORFuzzSilenceStdout();
  QORUnicodeString path(QORFuzzWriteInput("manifest.xml", data, size));
  Reading streamed = Read(path);
  Reading parsed;
  {
    QORScopedDocumentOnlyBuilders documentOnly;
    parsed = Read(path);
  }
  if (streamed.hr != parsed.hr || streamed.path != parsed.path ||
      streamed.external != parsed.external) {
    fprintf(stderr, "stream 0x%08X <%s> <%s>, document 0x%08X <%s> <%s>\n",
            static_cast<unsigned>(streamed.hr), streamed.path.c_str(), streamed.external.c_str(),
            static_cast<unsigned>(parsed.hr), parsed.path.c_str(), parsed.external.c_str());
    abort();
  }
  return 0;
}
