// The platform's lists. Positions run from 1 to Size().
// Thread safety: none; a list is used by one thread at a time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "system/QORTypes.h"

QOR_PLATFORM_EXPORT void QORListIndexError(int index, int size);

// A list of values.
template <class T>
class QORListVal {
 public:
  QORListVal() = default;
  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }
  // REQUIRES: 1 <= index <= Size(); anything else is a fatal error.
  T& operator[](int index) {
    Check(index);
    return _items[index - 1];
  }
  const T& operator[](int index) const {
    Check(index);
    return _items[index - 1];
  }
  void Append(const T& value) { _items.push_back(value); }
  void Append(T&& value) { _items.push_back(std::move(value)); }
  QORListVal& operator<<(const T& value) {
    Append(value);
    return *this;
  }
  // Position of the first equal value, or 0 when absent.
  int Locate(const T& value) const {
    for (size_t i = 0; i < _items.size(); ++i)
      if (_items[i] == value) return static_cast<int>(i) + 1;
    return 0;
  }
  void RemovePosition(int index) {
    Check(index);
    _items.erase(_items.begin() + (index - 1));
  }
  void RemoveAll() { _items.clear(); }

  typename std::vector<T>::const_iterator begin() const { return _items.begin(); }
  typename std::vector<T>::const_iterator end() const { return _items.end(); }

 private:
  void Check(int index) const {
    if (index < 1 || index > Size()) QORListIndexError(index, Size());
  }
  std::vector<T> _items;
};

// A list of pointers; it owns no reference to what they point at.
template <class T>
class QORListPtr {
 public:
  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }
  // REQUIRES: 1 <= index <= Size().
  T* operator[](int index) const {
    if (index < 1 || index > Size()) QORListIndexError(index, Size());
    return _items[index - 1];
  }
  void Append(T* p) { _items.push_back(p); }
  int Locate(const T* p) const {
    for (size_t i = 0; i < _items.size(); ++i)
      if (_items[i] == p) return static_cast<int>(i) + 1;
    return 0;
  }
  void RemovePosition(int index) {
    if (index < 1 || index > Size()) QORListIndexError(index, Size());
    _items.erase(_items.begin() + (index - 1));
  }
  void RemoveAll() { _items.clear(); }

 private:
  std::vector<T*> _items;
};

class QORUnicodeString;
class QORString;
typedef QORListVal<QORUnicodeString> QORListValQORUnicodeString;
typedef QORListVal<QORString> QORListValQORString;
