// A growable, contiguous buffer of bytes. Sizes are 64-bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "system/QORTypes.h"

// The memory of this machine, physical and swap, in bytes: no buffer larger
// than this can be built.
QOR_PLATFORM_EXPORT uint64_t QORMachineMemoryBytes();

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
  // Makes room for "size" bytes in all, so that growing to that size
  // allocates nothing more. Returns S_OK, or E_OUTOFMEMORY with the buffer
  // unchanged when "size" is more than the machine's memory (such a buffer
  // could never be filled) or the allocation fails.
  HRESULT Reserve(uint64_t size) {
    if (size > QORMachineMemoryBytes() || size > _bytes.max_size()) return E_OUTOFMEMORY;
    try {
      _bytes.reserve(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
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
