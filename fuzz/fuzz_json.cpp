// The JSON reader on any text: parse, then read members as the web services
// do (objects, arrays of objects, strings of any kind of value).
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/QORJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JSON::JIStream in;
  in.Parse(text.c_str(), true);
  QORUnicodeString value;
  in.ReadString("error_description", value);
  JSON::JIStream csrf;
  in.ReadObject("csrf", csrf);
  csrf.ReadString("value", value);
  for (const char* key : {"results", "environments"}) {
    QORListVal<JSON::JIStream> list;
    in.ReadObjects(key, list);
    for (int i = 1; i <= list.Size(); ++i) {
      for (const char* member : {"types", "ticket", "ticketurl", "importid", "id", "cstorage"})
        list[i].ReadString(member, value);
    }
  }
  return 0;
}
