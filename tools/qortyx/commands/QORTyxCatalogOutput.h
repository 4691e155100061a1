// What `list` and `show` share: the store the client uses, opened only when
// it exists, and store texts made safe for one output line.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "QORTyxCommand.h"
#include "store/QORPLMCatalog.h"
#include "store/QORPLMStore.h"

// Opens the store QORPLMStore::DefaultName(). Returns S_OK with "store"
// set; S_FALSE (store left null) when no store file has been made there yet;
// or the store's failure code, with the reason kept for the failure line.
inline HRESULT QORTyxOpenCatalogStore(std::unique_ptr<QORPLMStore>& store) {
  std::string path = QORPLMStore::DefaultName();
  struct stat st;
  if (!QORPLMStore::NamesADatabaseServer(path) && stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return S_FALSE;
  std::string error;
  HRESULT hr = QORPLMStore::Open(path, store, &error);
  if (FAILED(hr)) QORTyxSetReason(std::string("cannot open the store: ") + error, hr);
  return hr;
}

// "text" with its control characters written as \xNN, so that a stored
// value can never end the line or forge another one.
inline std::string QORTyxOneLine(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Prints "key: ID TYPE LABEL" of an object, with --json its record
// {"id", "type", "title"} and the members of "more" before them.
inline void QORTyxPrintObject(const char* key, const QORCatalogObject& object,
                              const std::string& prefix = "",
                              nlohmann::ordered_json more = nlohmann::ordered_json::object()) {
  more["id"] = object.id;
  more["type"] = object.type;
  more["title"] = object.Label();
  QORTyxPrintValue(key,
                   QORTyxOneLine(prefix + object.id + " " + object.type + " " + object.Label()),
                   std::move(more));
}
