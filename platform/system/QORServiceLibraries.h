// The C libraries behind three of the platform's services: libcurl (the
// HTTP client), libxml2 (the XML services and the batch parameter files),
// SQLite and libpq (the PLM store in a file or on a database server). The platform loads each at
// the first call of one of its functions (see cmake/QORLazyLinking.cmake), and a library that
// cannot be loaded then would end the whole process, the client's included. So each service loads
// its library at its entry first, and fails that call with the reason when the library is missing
// or damaged.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

enum QORServiceLibrary {
  QorLibraryCurl,    // libcurl, for the HTTP client
  QorLibraryXml,     // libxml2, for the XML services
  QorLibrarySqlite,  // SQLite, for the PLM store
  QorLibraryPq,      // libpq, for the PLM store on PostgreSQL
};

// Loads "library" if it is not loaded yet. Returns true, or false with the
// reason in "why" ("the HTTP client cannot load libcurl: " and the loader's
// words); a later call tries again.
bool QORLoadServiceLibrary(QORServiceLibrary library, std::string& why);
