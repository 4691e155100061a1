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

#include <tsl/robin_map.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "system/QORBinary.h"
#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

namespace QOROmxDetail {

// The operations both maps share, over the container "Impl".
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

// The ordered map in general: a tree in the order of K's operator<.
template <class K, class V>
class OrderedMap : public MapBase<std::map<K, V>, K, V> {};

// Texts hashed and compared by their characters, inline.
struct TextHash {
  size_t operator()(const QORUnicodeString& text) const {
    const std::u32string& chars = text.Chars();
    uint64_t h = chars.size() * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < chars.size(); i += 2) {
      uint64_t pair = chars[i];
      if (i + 1 < chars.size()) pair |= static_cast<uint64_t>(chars[i + 1]) << 32;
      h = (h ^ pair) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 29;
    }
    return static_cast<size_t>(h);
  }
};
struct TextEqual {
  bool operator()(const QORUnicodeString& a, const QORUnicodeString& b) const {
    return a.Chars() == b.Chars();
  }
};

// The first 8 characters of a text packed in 64 bits, in an order that
// agrees with the texts' own (by code point): one byte each while they are
// ASCII, the first one highest; a character beyond ASCII adds 0xFF and ends
// it; missing bytes are 0. Where two heads differ they order their texts;
// where they are equal, the texts themselves must be compared.
inline uint64_t TextHead(const QORUnicodeString& text) {
  const std::u32string& chars = text.Chars();
  uint64_t head = 0;
  int bytes = 0;
  while (bytes < 8 && bytes < static_cast<int>(chars.size())) {
    char32_t c = chars[bytes++];
    head = (head << 8) | (c < 0x80 ? c : 0xFF);
    if (c >= 0x80) break;
  }
  return bytes == 0 ? 0 : head << (8 * (8 - bytes));
}

// The ordered map of texts, the one that grows large (identifier
// completion): an open-addressing hash table (tsl::robin_map), so that a
// lookup mostly reads one place in memory rather than one for each level of
// a tree, and the order of the texts (that of QORUnicodeString's operator<)
// made when an iteration begins after keys were added or removed. Adding or
// removing a key invalidates iterators and the references that Require and
// Locate gave; changing a value does not.
template <class V>
class OrderedMap<QORUnicodeString, V> {
  typedef std::pair<QORUnicodeString, V> Pair;
  typedef tsl::robin_map<QORUnicodeString, V, TextHash, TextEqual, std::allocator<Pair>, true>
      Items;

 public:
  // What iteration gives: the key, which stays as it is, and its value.
  template <class Value>
  struct Entry {
    const QORUnicodeString& first;
    Value& second;
  };

 private:
  typedef std::vector<Entry<V>> Order;

  class Iter {
   public:
    explicit Iter(typename Order::iterator at) : _at(at) {}
    Entry<V>& operator*() const { return *_at; }
    Entry<V>* operator->() const { return &*_at; }
    Iter& operator++() {
      ++_at;
      return *this;
    }
    bool operator==(const Iter& other) const { return _at == other._at; }
    bool operator!=(const Iter& other) const { return _at != other._at; }

   private:
    typename Order::iterator _at;
  };
  class ConstIter {
   public:
    explicit ConstIter(typename Order::const_iterator at) : _at(at) {}
    Entry<const V> operator*() const { return {_at->first, _at->second}; }
    ConstIter& operator++() {
      ++_at;
      return *this;
    }
    bool operator==(const ConstIter& other) const { return _at == other._at; }
    bool operator!=(const ConstIter& other) const { return _at != other._at; }

   private:
    typename Order::const_iterator _at;
  };

 public:
  typedef Iter iterator;
  typedef ConstIter const_iterator;

  HRESULT Insert(const QORUnicodeString& key, const V& value) {
    if (!_items.emplace(key, value).second) return S_FALSE;
    _sorted = false;
    return S_OK;
  }
  V& Require(const QORUnicodeString& key) {
    auto found = _items.try_emplace(key);
    if (found.second) _sorted = false;
    return found.first.value();
  }
  void Replace(const QORUnicodeString& key, const V& value) { Require(key) = value; }
  V* Locate(const QORUnicodeString& key) {
    auto it = _items.find(key);
    return it == _items.end() ? nullptr : &it.value();
  }
  const V* Locate(const QORUnicodeString& key) const {
    auto it = _items.find(key);
    return it == _items.end() ? nullptr : &it->second;
  }
  void Remove(const QORUnicodeString& key) {
    if (_items.erase(key)) _sorted = false;
  }
  void RemoveAll() {
    _items.clear();
    _order.clear();
    _sorted = true;
  }
  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }

  iterator begin() { return iterator(Sorted().begin()); }
  iterator end() { return iterator(Sorted().end()); }
  const_iterator begin() const { return const_iterator(Sorted().begin()); }
  const_iterator end() const { return const_iterator(Sorted().end()); }

 private:
  Order& Sorted() const {
    if (!_sorted) {
      // Sorted by head first: most comparisons then read no text at all.
      std::vector<std::pair<uint64_t, Pair*>> heads;
      heads.reserve(_items.size());
      for (auto it = _items.begin(); it != _items.end(); ++it)
        heads.emplace_back(TextHead(it->first), const_cast<Pair*>(&*it));
      std::sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
      });
      _order.clear();
      _order.reserve(heads.size());
      for (const auto& head : heads) _order.push_back({head.second->first, head.second->second});
      _sorted = true;
    }
    return _order;
  }

  Items _items;
  mutable Order _order;
  mutable bool _sorted = true;
};

}  // namespace QOROmxDetail

template <class K, class V>
class QOROmxOMap : public QOROmxDetail::OrderedMap<K, V> {};

template <class K, class V>
class QOROmxOHMap : public QOROmxDetail::MapBase<std::unordered_map<K, V>, K, V> {};

namespace QOROmx {

// The bytes as hexadecimal text, two digits a byte: "mode" 0 writes upper
// case, 1 lower case; any other mode is taken as 0.
QOR_PLATFORM_EXPORT QORUnicodeString BinaryToHex(const QORBinary& bytes, int mode);

}  // namespace QOROmx
