// The object modeler's containers and byte helpers.
//
// QOROmxOMap<K, V>: an ordered map (keys in the order of K's operator<).
// QOROmxOHMap<K, V>: a hash map (std::hash<K>); its order is unspecified.
// Both: Insert adds a key that is absent (an existing key keeps its value);
// Require gives the value of a key, adding it with a default value when
// absent; Replace sets the value of a key, adding it when absent; Locate
// finds a value without adding; RemoveAll empties the map.
//
// Thread safety: a map is used by one thread at a time.
#pragma once

#include <map>
#include <unordered_map>

#include "QORBinary.h"
#include "QORTypes.h"
#include "QORUnicodeString.h"

namespace QOROmxDetail {

template <class Impl, class K, class V>
class MapBase {
 public:
  typedef typename Impl::iterator iterator;
  typedef typename Impl::const_iterator const_iterator;

  // Returns S_OK when "key" was added, S_FALSE when it was already there.
  HRESULT Insert(const K& key, const V& value) {
    return _items.emplace(key, value).second ? S_OK : S_FALSE;
  }
  V& Require(const K& key) { return _items[key]; }
  void Replace(const K& key, const V& value) { _items[key] = value; }
  // The value of "key", or null when absent.
  V* Locate(const K& key) {
    auto it = _items.find(key);
    return it == _items.end() ? nullptr : &it->second;
  }
  const V* Locate(const K& key) const {
    auto it = _items.find(key);
    return it == _items.end() ? nullptr : &it->second;
  }
  void Remove(const K& key) { _items.erase(key); }
  void RemoveAll() { _items.clear(); }
  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }

  iterator begin() { return _items.begin(); }
  iterator end() { return _items.end(); }
  const_iterator begin() const { return _items.begin(); }
  const_iterator end() const { return _items.end(); }

 private:
  Impl _items;
};

}  // namespace QOROmxDetail

template <class K, class V>
class QOROmxOMap : public QOROmxDetail::MapBase<std::map<K, V>, K, V> {};

template <class K, class V>
class QOROmxOHMap : public QOROmxDetail::MapBase<std::unordered_map<K, V>, K, V> {};

namespace QOROmx {

// The bytes as hexadecimal text, two digits a byte: "mode" 0 writes upper
// case, 1 lower case; any other mode is taken as 0.
QOR_PLATFORM_EXPORT QORUnicodeString BinaryToHex(const QORBinary& bytes, int mode);

}  // namespace QOROmx
