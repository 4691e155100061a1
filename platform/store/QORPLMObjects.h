// The store's objects and mapping rows as the platform's services read them:
// the physical-identifier lookup (navigation), the objects and links that a
// resolution space loads (plm) and the mapping rows (mapping).
//
// Thread safety: as QORPLMStore; the functions keep no state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "store/QORPLMStore.h"

// Looks "count" objects up in one snapshot of the store. "idAt(i, digits)"
// writes the 32 digits of the i-th physical identifier into "digits";
// "found(i, type, origin)" is called for each one that the store holds, in
// no set order. Identifiers in increasing order read each page of a SQLite
// store once. Returns S_OK or a store failure code (after which some calls
// of "found" may have been made: the caller keeps them aside until the end).
QOR_PLATFORM_EXPORT HRESULT QORPLMLookUpObjects(
    QORPLMStore& store, size_t count, const std::function<void(size_t, char*)>& idAt,
    const std::function<void(size_t, const std::string& type, const std::string& origin)>& found);

// One object as a resolution space loads it.
struct QORPLMObjectRow {
  std::string physicalId, type, name, title, origin;
};

// Reads the object "physicalId". Returns S_OK, S_FALSE (row untouched) when
// the store has no such object, or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMReadObject(QORPLMStore& store, const std::string& physicalId,
                                             QORPLMObjectRow& row);

// A link from a parent: the child and the link's kind ("instance" or
// "reference").
struct QORPLMChildLink {
  std::string childId, kind;
};

// Appends the links of "parentId" to "children", in the order of their
// position. Returns S_OK or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMReadChildren(QORPLMStore& store, const std::string& parentId,
                                               std::vector<QORPLMChildLink>& children);

// One mapping row with what the store holds of its object.
struct QORPLMMappingRow {
  std::string componentType, externalId, physicalId;
  bool complete = false;   // the row's data is complete
  std::string objectType;  // empty when the object is missing
  bool objectFound = false;
};

// The first mapping row (oldest, then by external identifier) of the object
// "physicalId" in "environment". Returns S_OK, S_FALSE (row untouched) when
// there is none, or a store failure code.
QOR_PLATFORM_EXPORT HRESULT QORPLMFindMappingOfObject(QORPLMStore& store,
                                                      const std::string& physicalId,
                                                      const std::string& environment,
                                                      QORPLMMappingRow& row);
// The mapping row of the external identifier "externalId" of
// "componentType" in "environment". Results as QORPLMFindMappingOfObject.
QOR_PLATFORM_EXPORT HRESULT QORPLMFindMapping(QORPLMStore& store, const std::string& componentType,
                                              const std::string& externalId,
                                              const std::string& environment,
                                              QORPLMMappingRow& row);
