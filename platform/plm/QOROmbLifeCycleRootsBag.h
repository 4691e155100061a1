// A bag of life-cycle roots: it keeps each of its objects alive (one
// reference each) until the object is removed or the bag destroyed.
// Thread safety: a bag is used by one thread at a time.
#pragma once

#include <vector>

#include "component/QORBaseUnknown.h"

class QOR_PLATFORM_EXPORT QOROmbLifeCycleRootsBag {
 public:
  QOROmbLifeCycleRootsBag() = default;
  ~QOROmbLifeCycleRootsBag();
  QOROmbLifeCycleRootsBag(const QOROmbLifeCycleRootsBag&) = delete;
  QOROmbLifeCycleRootsBag& operator=(const QOROmbLifeCycleRootsBag&) = delete;

  // Adds "object" as a root and takes a reference to it. Returns S_OK,
  // S_FALSE when it is a root already (no second reference), or E_INVALIDARG
  // for null.
  HRESULT InsertRoot(QORBaseUnknown* object);
  // Removes "object" and releases its reference. S_OK, or S_FALSE when it is
  // not a root of the bag.
  HRESULT RemoveRoot(QORBaseUnknown* object);
  void RemoveAll();

  int Size() const { return static_cast<int>(_roots.size()); }
  // REQUIRES: 1 <= index <= Size(). The pointer is borrowed from the bag.
  QORBaseUnknown* GetRoot(int index) const;

 private:
  std::vector<QORBaseUnknown*> _roots;
};
