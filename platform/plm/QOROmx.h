// The object modeler's containers and byte helpers.
//
// QOROmxOMap<K, V>: an ordered map (keys in the order of K's operator<).
// QOROmxOHMap<K, V>: a hash map (std::hash<K>); its order is unspecified
// (that in which the keys were added, as long as none is removed).
// Both: Insert adds a key that is absent (an existing key keeps its value);
// Require gives the value of a key, adding it with a default value when
// absent; Replace sets the value of a key, adding it when absent; Locate
// finds a value without adding; RemoveAll empties the map (and gives its
// memory back); Reserve makes room for a count of keys (the map of texts and
// the hash map).
//
// Thread safety: a map is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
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

// Texts hashed and compared by their UTF-8 bytes, which are equal exactly
// when the characters are.
struct TextHash {
  size_t operator()(const QORUnicodeString& text) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.Data());
    size_t size = text.Size();
    uint64_t h = size * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t word;
      memcpy(&word, p + i, 8);
      h = (h ^ word) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 29;
    }
    uint64_t tail = 0;
    for (size_t k = 0; i + k < size; ++k) tail |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    h = (h ^ tail) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    return static_cast<size_t>(h);
  }
};
struct TextEqual {
  bool operator()(const QORUnicodeString& a, const QORUnicodeString& b) const { return a == b; }
};

// The first 8 bytes of a text's UTF-8 form packed in 64 bits, the first one
// highest, missing bytes 0: the bytes of UTF-8 order as the code points do,
// so where two heads differ they order their texts; where they are equal,
// the texts themselves must be compared.
inline uint64_t TextHead(const QORUnicodeString& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.Data());
  size_t size = text.Size() < 8 ? text.Size() : 8;
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = (head << 8) | (i < size ? p[i] : 0);
  return head;
}

// A hash table of (key, value) pairs kept in one array, in the order added,
// with an open-addressing index of 32-bit positions into it (linear probing,
// at most three quarters full): each pair costs its own bytes and 4 to 8
// more, where a node-based table costs two pointers and an allocation.
// Removing a key moves the last pair into its place. Adding or removing a
// key invalidates iterators and references; changing a value does not.
template <class K, class V, class Hash, class Equal>
class DenseTable {
 public:
  typedef std::pair<K, V> Pair;

  // Room for "count" keys without growing.
  void Reserve(size_t count) {
    _pairs.reserve(count);
    if (SlotsFor(count) > _slots.size()) Rehash(SlotsFor(count));
  }
  // The pair of "key", or null.
  Pair* Find(const K& key) {
    if (_pairs.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & (_slots.size() - 1)) {
      uint32_t at = _slots[i];
      if (at == 0) return nullptr;
      if (Equal()(_pairs[at - 1].first, key)) return &_pairs[at - 1];
    }
  }
  const Pair* Find(const K& key) const { return const_cast<DenseTable*>(this)->Find(key); }
  // The pair of "key", added with "value" when absent; whether it was added.
  std::pair<Pair*, bool> Emplace(const K& key, const V& value) {
    if (Pair* found = Find(key)) return {found, false};
    if (SlotsFor(_pairs.size() + 1) > _slots.size())
      Rehash(std::max<size_t>(SlotsFor(_pairs.size() + 1), 2 * _slots.size()));
    _pairs.emplace_back(key, value);
    Place(_pairs.size());
    return {&_pairs.back(), true};
  }
  bool Erase(const K& key) {
    Pair* found = Find(key);
    if (!found) return false;
    size_t index = static_cast<size_t>(found - _pairs.data());
    Unplace(index + 1);
    if (index + 1 != _pairs.size()) {
      size_t last = _pairs.size();
      SlotOf(last) = static_cast<uint32_t>(index + 1);
      _pairs[index] = std::move(_pairs.back());
    }
    _pairs.pop_back();
    return true;
  }
  void Clear() {
    std::vector<Pair>().swap(_pairs);
    std::vector<uint32_t>().swap(_slots);
  }
  size_t Size() const { return _pairs.size(); }
  std::vector<Pair>& Pairs() { return _pairs; }
  const std::vector<Pair>& Pairs() const { return _pairs; }

 private:
  static size_t SlotsFor(size_t count) {
    size_t slots = 8;
    while (slots * 3 < count * 4) slots *= 2;
    return slots;
  }
  size_t Home(const K& key) const { return Hash()(key) & (_slots.size() - 1); }
  void Place(size_t position) {
    size_t i = Home(_pairs[position - 1].first);
    while (_slots[i] != 0) i = (i + 1) & (_slots.size() - 1);
    _slots[i] = static_cast<uint32_t>(position);
  }
  uint32_t& SlotOf(size_t position) {
    size_t i = Home(_pairs[position - 1].first);
    while (_slots[i] != position) i = (i + 1) & (_slots.size() - 1);
    return _slots[i];
  }
  // Empties the slot of "position" and moves up the ones that probed past it.
  void Unplace(size_t position) {
    size_t mask = _slots.size() - 1;
    size_t hole = Home(_pairs[position - 1].first);
    while (_slots[hole] != position) hole = (hole + 1) & mask;
    for (size_t j = (hole + 1) & mask; _slots[j] != 0; j = (j + 1) & mask) {
      size_t home = Home(_pairs[_slots[j] - 1].first);
      // The pair at j may fill the hole unless its home lies after the hole
      // and up to j (cyclically).
      bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (stays) continue;
      _slots[hole] = _slots[j];
      hole = j;
    }
    _slots[hole] = 0;
  }
  void Rehash(size_t slots) {
    _slots.assign(slots, 0);
    for (size_t p = 1; p <= _pairs.size(); ++p) Place(p);
  }

  std::vector<Pair> _pairs;
  std::vector<uint32_t> _slots;  // 0: empty, else a position in _pairs from 1
};

// The ordered map of texts, the one that grows large (identifier
// completion): a DenseTable, so that a key costs its pointer beside its
// value (the text itself is shared with the string it was added from), and
// the order of the texts (that of QORUnicodeString's operator<) made when an
// iteration begins after keys were added or removed.
template <class V>
class OrderedMap<QORUnicodeString, V> {
  typedef DenseTable<QORUnicodeString, V, TextHash, TextEqual> Items;
  typedef typename Items::Pair Pair;

 private:
  // Iteration gives the (key, value) pairs in the keys' order; a key must
  // not be changed.
  template <class PairRef, class Map>
  class Iter {
   public:
    Iter(Map* map, size_t at) : _map(map), _at(at) {}
    PairRef& operator*() const { return _map->_items.Pairs()[_map->_order[_at]]; }
    PairRef* operator->() const { return &**this; }
    Iter& operator++() {
      ++_at;
      return *this;
    }
    bool operator==(const Iter& other) const { return _at == other._at; }
    bool operator!=(const Iter& other) const { return _at != other._at; }

   private:
    Map* _map;
    size_t _at;
  };

 public:
  typedef Iter<Pair, OrderedMap> iterator;
  typedef Iter<const Pair, const OrderedMap> const_iterator;

  // Room for "count" keys without growing.
  void Reserve(size_t count) { _items.Reserve(count); }
  HRESULT Insert(const QORUnicodeString& key, const V& value) {
    if (!_items.Emplace(key, value).second) return S_FALSE;
    _sorted = false;
    return S_OK;
  }
  V& Require(const QORUnicodeString& key) {
    auto found = _items.Emplace(key, V());
    if (found.second) _sorted = false;
    return found.first->second;
  }
  void Replace(const QORUnicodeString& key, const V& value) { Require(key) = value; }
  V* Locate(const QORUnicodeString& key) {
    Pair* found = _items.Find(key);
    return found ? &found->second : nullptr;
  }
  const V* Locate(const QORUnicodeString& key) const {
    const Pair* found = _items.Find(key);
    return found ? &found->second : nullptr;
  }
  void Remove(const QORUnicodeString& key) {
    if (_items.Erase(key)) _sorted = false;
  }
  void RemoveAll() {
    _items.Clear();
    std::vector<uint32_t>().swap(_order);
    _sorted = true;
  }
  int Size() const { return static_cast<int>(_items.Size()); }
  bool IsEmpty() const { return _items.Size() == 0; }

  iterator begin() { return iterator(this, Sort()); }
  iterator end() { return iterator(this, Sort() + _order.size()); }
  const_iterator begin() const { return const_iterator(this, Sort()); }
  const_iterator end() const { return const_iterator(this, Sort() + _order.size()); }

 private:
  // Makes the order when keys changed since it was made; gives 0.
  size_t Sort() const {
    if (!_sorted) {
      const std::vector<Pair>& pairs = _items.Pairs();
      // Sorted by head first: most comparisons then read no text at all.
      std::vector<std::pair<uint64_t, uint32_t>> heads;
      heads.reserve(pairs.size());
      for (size_t i = 0; i < pairs.size(); ++i)
        heads.emplace_back(TextHead(pairs[i].first), static_cast<uint32_t>(i));
      std::sort(heads.begin(), heads.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
                                  : pairs[a.second].first < pairs[b.second].first;
      });
      _order.resize(heads.size());
      for (size_t i = 0; i < heads.size(); ++i) _order[i] = heads[i].second;
      _sorted = true;
    }
    return 0;
  }

  Items _items;
  mutable std::vector<uint32_t> _order;  // positions in _items, in the texts' order
  mutable bool _sorted = true;
};

// The hash map: a DenseTable, iterated in the order the keys were added.
// Iteration gives the (key, value) pairs; a key must not be changed.
template <class K, class V>
class HashMap {
  typedef DenseTable<K, V, std::hash<K>, std::equal_to<K>> Items;

 public:
  typedef typename std::vector<typename Items::Pair>::iterator iterator;
  typedef typename std::vector<typename Items::Pair>::const_iterator const_iterator;

  // Room for "count" keys without growing.
  void Reserve(size_t count) { _items.Reserve(count); }
  HRESULT Insert(const K& key, const V& value) {
    return _items.Emplace(key, value).second ? S_OK : S_FALSE;
  }
  V& Require(const K& key) { return _items.Emplace(key, V()).first->second; }
  void Replace(const K& key, const V& value) { Require(key) = value; }
  V* Locate(const K& key) {
    auto* found = _items.Find(key);
    return found ? &found->second : nullptr;
  }
  const V* Locate(const K& key) const {
    auto* found = _items.Find(key);
    return found ? &found->second : nullptr;
  }
  void Remove(const K& key) { _items.Erase(key); }
  void RemoveAll() { _items.Clear(); }
  int Size() const { return static_cast<int>(_items.Size()); }
  bool IsEmpty() const { return _items.Size() == 0; }

  iterator begin() { return _items.Pairs().begin(); }
  iterator end() { return _items.Pairs().end(); }
  const_iterator begin() const { return _items.Pairs().begin(); }
  const_iterator end() const { return _items.Pairs().end(); }

 private:
  Items _items;
};

}  // namespace QOROmxDetail

template <class K, class V>
class QOROmxOMap : public QOROmxDetail::OrderedMap<K, V> {};

template <class K, class V>
class QOROmxOHMap : public QOROmxDetail::HashMap<K, V> {};

namespace QOROmx {

// The bytes as hexadecimal text, two digits a byte: "mode" 0 writes upper
// case, 1 lower case; any other mode is taken as 0.
QOR_PLATFORM_EXPORT QORUnicodeString BinaryToHex(const QORBinary& bytes, int mode);

}  // namespace QOROmx
