// Read-only views of the PLM store for people: the objects newest first,
// filtered and paged, and everything the store holds about one object (its
// files, its mapping rows, its place in the product structure). Used by the
// store pages of the local web services and by `qortyx list` and `show`.
//
// Nothing here reads the check-in state (tickets, receipts): those never
// leave the store through these views.
//
// Thread safety: as QORPLMStore; the functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/QORPLMStore.h"

// One row of plm_objects. Absent columns are empty texts.
struct QOR_PLATFORM_EXPORT QORCatalogObject {
  std::string id;  // physical identifier
  std::string type, name, title, description;
  std::string origin;  // "web" or "package"
  std::string importSource, importId, importStamp;
  std::string siteId, packagePath, packageElementId;
  std::string createdAt;  // ISO 8601, UTC, milliseconds
  // The first external identifier of the object's mapping rows (package
  // objects); empty when it has none.
  std::string externalId;

  // What a person calls the object: its title, else its name, else its
  // identifier.
  const std::string& Label() const;
  // The identifier it was imported under: the import identifier of a web
  // import, else the external identifier.
  const std::string& ImportKey() const;
};

// The column that a listing is sorted by. Rows that tie on it come newest
// first (ties in creation time in the reverse order of insertion), so that
// every order is the same from one page to the next.
enum class QORCatalogSort {
  kImported,  // the creation time
  kTitle,     // what a person calls the object (Label), ASCII letters in any case
  kType,      // ASCII letters in any case
  kOrigin,
  kImportKey,  // ImportKey(); none sorts before any text
};

// Which objects a listing gives, in which order.
struct QORCatalogFilter {
  std::string origin;  // "", "web" or "package"
  // Text looked for (case-insensitively for ASCII letters) in the title,
  // name, description, type, import identifier, physical identifier and
  // external identifiers; empty matches every object. "%" and "_" are
  // ordinary characters here.
  std::string match;
  int64_t offset = 0;  // objects passed over, newest first
  int64_t limit = 50;  // at most this many objects; 0 or less: no limit
  QORCatalogSort sort = QORCatalogSort::kImported;
  bool descending = true;  // newest first by default
};

struct QORCatalogPage {
  std::vector<QORCatalogObject> objects;  // in the filter's order
  int64_t total = 0;                      // objects that match, over all pages
};

// Gives the objects that "filter" selects, in its order, and how many match
// in all.
// Returns S_OK, E_INVALIDARG for an origin that is neither "", "web" nor
// "package" or a negative offset, or a store failure code.
// REQUIRES: "page" is empty or may be overwritten.
QOR_PLATFORM_EXPORT HRESULT QORCatalogList(QORPLMStore& store, const QORCatalogFilter& filter,
                                           QORCatalogPage& page);

struct QORCatalogFile {
  std::string role;  // AuthoringFile, VisualizationFile, DerivedOutput, PackageFile, ...
  int64_t position = 0;
  std::string filename, format, md5;
  int64_t size = 0;
  // Where the bytes lie: a name in the storage service's files folder (web
  // imports) or an absolute path inside the package folder (package
  // imports). For the services that serve the bytes; never shown.
  std::string storedName;
};

struct QORCatalogMapping {
  std::string componentType, externalId, environment, siteId, packagePath, createdAt;
  bool complete = false;
};

// A link from or to the object: the other end, the link's kind ("instance"
// or "reference") and its position under the parent.
struct QORCatalogLink {
  std::string kind;
  int64_t position = 0;
  QORCatalogObject other;
  // For a link to an instance among an entry's children: the object that
  // the instance places (its first reference); "id" empty when it has none,
  // and for every other link.
  QORCatalogObject target;
};

// Everything the store holds about one object.
struct QORCatalogEntry {
  QORCatalogObject object;
  std::vector<QORCatalogFile> files;  // authoring, visualization, derived outputs, then the rest
  std::vector<QORCatalogMapping> mappings;
  std::vector<QORCatalogLink> parents;   // objects that aggregate or reference this one
  std::vector<QORCatalogLink> children;  // in the order of their position
  int64_t childCount = 0;                // its children in all, "children" being a page of them
};

// Reads the object "id" with its files, mapping rows and links: of its
// children, at most "childLimit" (0 or less: all) from "childOffset" on.
// Returns S_OK, S_FALSE (entry untouched) when the store has no such object,
// E_INVALIDARG for a negative offset, or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORCatalogRead(QORPLMStore& store, const std::string& id,
                                           QORCatalogEntry& entry, int64_t childOffset = 0,
                                           int64_t childLimit = 0);

// The files of the object "id", in the order of QORCatalogEntry::files.
// Returns S_OK (none for an unknown object) or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORCatalogFiles(QORPLMStore& store, const std::string& id,
                                            std::vector<QORCatalogFile>& files);

// The way from the top of a product structure down to an object, along the
// first of each object's parents (in the order of QORCatalogEntry::parents).
struct QORCatalogTrail {
  std::vector<QORCatalogObject> above;  // the top first, down to the object's first parent
  bool cut = false;  // the walk stopped at its limit: more objects lie above the first
  // The first one's first parent is already on the way (the object itself or
  // one below): a store that links an object into itself.
  bool loop = false;
};

// Walks up from "id" at most "maxSteps" parents. An object without parents
// has an empty trail. Returns S_OK or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORCatalogTrailTo(QORPLMStore& store, const std::string& id,
                                              int64_t maxSteps, QORCatalogTrail& trail);

// One row of a product structure drawn as an indented tree.
struct QORCatalogTreeRow {
  int depth = 0;     // 0 for the root
  std::string kind;  // the link that leads here; empty for the root
  QORCatalogObject object;
  // The object already lies on the path from the root to this row (a store
  // that links an object into itself): its children are not followed.
  bool loop = false;
};

struct QORCatalogTree {
  std::vector<QORCatalogTreeRow> rows;  // depth first, children in order of position
  bool cut = false;                     // rows stopped at the limit
};

// The roots of the structures that hold "id": the objects without parents
// reached by following parents up from it ("id" itself when it has no
// parents), each once, in the order first reached. Returns S_OK or a store
// failure code.
QOR_PLATFORM_EXPORT HRESULT QORCatalogRoots(QORPLMStore& store, const std::string& id,
                                            std::vector<QORCatalogObject>& roots);

// The whole structure below "rootId", depth first, at most "maxRows" rows
// (the tree is then marked cut). An object aggregated in several places
// appears under each. Returns S_OK, S_FALSE when there is no such object, or
// a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORCatalogTreeBelow(QORPLMStore& store, const std::string& rootId,
                                                int64_t maxRows, QORCatalogTree& tree);
