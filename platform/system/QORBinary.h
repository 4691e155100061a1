// A growable, contiguous buffer of bytes. Sizes are 64-bit.
#pragma once

#include <cstring>
#include <vector>

#include "QORTypes.h"

class QOR_PLATFORM_EXPORT QORBinary {
 public:
  QORBinary() = default;
  QORBinary(const void* data, size_t size)
      : _bytes(static_cast<const unsigned char*>(data),
               static_cast<const unsigned char*>(data) + size) {}

  size_t GetSize() const { return _bytes.size(); }
  const unsigned char* GetData() const { return _bytes.data(); }
  unsigned char* GetData() { return _bytes.data(); }
  bool IsEmpty() const { return _bytes.empty(); }

  void Append(const void* data, size_t size) {
    if (size == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    _bytes.insert(_bytes.end(), p, p + size);
  }
  void Append(const QORBinary& other) { Append(other.GetData(), other.GetSize()); }
  void Reserve(size_t size) { _bytes.reserve(size); }
  void Resize(size_t size) { _bytes.resize(size); }
  void Clear() { _bytes.clear(); }
  // Replaces the content with "size" bytes of "data".
  void Assign(const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    _bytes.assign(p, p + size);
  }
  bool operator==(const QORBinary& other) const { return _bytes == other._bytes; }

 private:
  std::vector<unsigned char> _bytes;
};
