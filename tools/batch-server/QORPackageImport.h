// The package import: reads a package manifest (see docs/package-format.md)
// and writes its objects, links, files and mapping rows into the PLM store
// in one transaction, so that a package is imported whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QORBatchLog.h"

struct QORPackageImportRequest {
  std::string manifest;      // path of the package manifest
  std::string siteId;        // recorded on every object and mapping row
  std::string authoringCad;  // "NativeCAD", or "" when the files are to be converted
  std::string storePath;     // "" for the default store
  // Called as objects are read from the manifest and written to the store:
  // (objects read, objects written, whether a phase has ended); may be null.
  std::function<void(int64_t, int64_t, bool)> progress;
};

struct QORPackageImportResult {
  int objects = 0;
  int links = 0;
  int files = 0;
  int mappings = 0;
  int incomplete = 0;                 // mapping rows written with complete = 0
  std::vector<std::string> errors;    // why the import failed, one reason per entry
  std::vector<std::string> warnings;  // what was imported all the same
};

// Return codes of the import.
const int QOR_IMPORT_OK = 0;
const int QOR_IMPORT_BAD_PACKAGE = 2;   // the manifest cannot be read or is inconsistent
const int QOR_IMPORT_STORE_FAILED = 3;  // the store refused the import (nothing written)

// Imports the package; returns one of the codes above, with the reasons in
// "result.errors" for a failure.
int QORImportPackage(const QORPackageImportRequest& request, QORPackageImportResult& result,
                     const QORBatchLog& log);
