#include "plm/QOROmbLifeCycleRootsBag.h"

#include <algorithm>

#include "system/QORList.h"

QOROmbLifeCycleRootsBag::~QOROmbLifeCycleRootsBag() { RemoveAll(); }

HRESULT QOROmbLifeCycleRootsBag::InsertRoot(QORBaseUnknown* object) {
  if (!object) return E_INVALIDARG;
  if (std::find(_roots.begin(), _roots.end(), object) != _roots.end()) return S_FALSE;
  object->AddRef();
  _roots.push_back(object);
  return S_OK;
}

HRESULT QOROmbLifeCycleRootsBag::RemoveRoot(QORBaseUnknown* object) {
  auto it = std::find(_roots.begin(), _roots.end(), object);
  if (it == _roots.end()) return S_FALSE;
  _roots.erase(it);
  object->Release();
  return S_OK;
}

void QOROmbLifeCycleRootsBag::RemoveAll() {
  std::vector<QORBaseUnknown*> roots;
  roots.swap(_roots);
  for (QORBaseUnknown* root : roots) root->Release();
}

QORBaseUnknown* QOROmbLifeCycleRootsBag::GetRoot(int index) const {
  if (index < 1 || index > Size()) QORListIndexError(index, Size());
  return _roots[index - 1];
}
