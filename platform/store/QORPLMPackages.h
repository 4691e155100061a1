// The package import's write: the objects of one package with their links,
// files and mapping rows, in one long transaction (all or nothing, however
// large the package: see QORPLMStore::Transaction). Rows go to the store in
// bulk (SQLite: one prepared statement per table; PostgreSQL: COPY).
//
//   std::unique_ptr<QORPLMPackageWriter> writer;
//   QOR_RETURN_IF_FAILED(QORPLMPackageWriter::Begin(store, site, manifest, bytes, writer));
//   writer->AddObject(...) for each object, then AddLink, AddFile and
//   AddMapping for each of theirs, then writer->Commit().
//
// The rows of one table go together: objects first (the others name them),
// then links, files and mapping rows, in any order of those three. A
// writer destroyed before its Commit rolls everything back.
//
// Thread safety: as QORPLMStore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/QORPLMStore.h"

class QOR_PLATFORM_EXPORT QORPLMPackageWriter {
 public:
  // Begins the import of the package whose manifest is "packagePath", from
  // the site "siteId" (null for none); "manifestBytes" sizes the work.
  // Returns S_OK with "writer" set, or a store failure code.
  static HRESULT Begin(QORPLMStore& store, const char* siteId, const std::string& packagePath,
                       uint64_t manifestBytes, std::unique_ptr<QORPLMPackageWriter>& writer);
  ~QORPLMPackageWriter();
  QORPLMPackageWriter(const QORPLMPackageWriter&) = delete;
  QORPLMPackageWriter& operator=(const QORPLMPackageWriter&) = delete;

  // Each returns S_OK or a store failure code, after which the import can
  // only be given up.
  HRESULT AddObject(const std::string& physicalId, const std::string& type, const std::string& name,
                    const std::string& title, const std::string& description,
                    const std::string& elementId);
  // "kind": "instance" or "reference"; "position" under the parent, from 1.
  HRESULT AddLink(const std::string& parentId, const std::string& childId, const char* kind,
                  int64_t position);
  // "path": where the file lies, inside the package's folder.
  HRESULT AddFile(const std::string& physicalId, const std::string& role, int64_t position,
                  const std::string& filename, int64_t size, const std::string& md5,
                  const std::string& format, const std::string& path);
  // A package imported again moves the row of "externalId" to the new object.
  HRESULT AddMapping(const std::string& externalId, const std::string& physicalId, bool complete);
  HRESULT Commit();

 private:
  enum Table { kNone, kObjects, kLinks, kFiles, kMappings };
  QORPLMPackageWriter(QORPLMStore& store, const char* siteId, std::string packagePath);
  // Ends the rows of the table at hand and begins those of "table".
  HRESULT Switch(Table table);

  QORPLMStore& _store;
  QORPLMStore::Transaction _transaction;
  std::string _site;
  bool _hasSite;
  std::string _packagePath;
  Table _table = kNone;
  std::unique_ptr<class QORStoreRows> _rows;
};
