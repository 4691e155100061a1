#include "system/QORServiceLibraries.h"

namespace {

// A library linked directly (no lazy bindings) is loaded with the platform.
[[maybe_unused]] bool LoadedWithThePlatform(std::string*) { return true; }

}  // namespace

// Defined by the lazy bindings of each library (cmake/QORLazyStubs.cmake).
#ifdef QOR_LAZY_curl
bool QORLazyLoad_curl(std::string* error);
#else
#define QORLazyLoad_curl LoadedWithThePlatform
#endif
#ifdef QOR_LAZY_xml2
bool QORLazyLoad_xml2(std::string* error);
#else
#define QORLazyLoad_xml2 LoadedWithThePlatform
#endif
#ifdef QOR_LAZY_sqlite3
bool QORLazyLoad_sqlite3(std::string* error);
#else
#define QORLazyLoad_sqlite3 LoadedWithThePlatform
#endif
#ifdef QOR_LAZY_pq
bool QORLazyLoad_pq(std::string* error);
#else
#define QORLazyLoad_pq LoadedWithThePlatform
#endif

bool QORLoadServiceLibrary(QORServiceLibrary library, std::string& why) {
  struct Known {
    bool (*load)(std::string* error);
    const char* name;
    const char* user;
  };
  static const Known kLibraries[] = {
      {QORLazyLoad_curl, "libcurl", "the HTTP client"},
      {QORLazyLoad_xml2, "libxml2", "the XML services"},
      {QORLazyLoad_sqlite3, "SQLite", "the PLM store"},
      {QORLazyLoad_pq, "libpq", "the PLM store on PostgreSQL"},
  };
  const Known& known = kLibraries[library];
  std::string error;
  if (known.load(&error)) return true;
  why = std::string(known.user) + " cannot load " + known.name + ": " + error;
  return false;
}
