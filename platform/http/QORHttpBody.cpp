/*
 * Lays pieces end to end, each starting at the running total of those before it, so a read at any
 * offset finds its bytes with no position kept between calls.
 */
#include "http/QORHttpBody.h"

#include <algorithm>
#include <cstring>

#include "system/QORSystem.h"

int QORHttpBody::AddBytes(const std::string& bytes) {
  _pieces.push_back(Piece{_size, bytes.size(), bytes, 0});
  _size += bytes.size();
  return static_cast<int>(_pieces.size() - 1);
}

int QORHttpBody::AddFile(unsigned int descriptor, uint64_t size) {
  _pieces.push_back(Piece{_size, size, std::string(), descriptor});
  _size += size;
  return static_cast<int>(_pieces.size() - 1);
}

HRESULT QORHttpBody::Read(uint64_t offset, char* to, size_t count, size_t& copied,
                          int& failedPiece) const {
  copied = 0;
  for (size_t i = 0; i < _pieces.size() && copied < count; ++i) {
    const Piece& piece = _pieces[i];
    const uint64_t at = offset + copied;
    // Pieces wholly before "at" are passed; an empty one at "at" is read.
    if (at > piece.start + piece.size || (piece.size != 0 && at == piece.start + piece.size))
      continue;
    // Never negative, since earlier pieces were passed or read to their end. With pieces of 10 and
    // 5 bytes, offset 8 and count 4 take 2 bytes from 8, then 2 from the second's 0.
    const uint64_t within = at - piece.start;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count - copied, piece.size - within));
    if (piece.descriptor != 0) {
      // Called even when n is 0, so that an empty file's size is still checked.
      HRESULT hr = QORFReadUnchanged(piece.descriptor, within, to + copied, n);
      if (FAILED(hr)) {
        failedPiece = static_cast<int>(i);
        return hr;
      }
    } else if (n != 0) {
      memcpy(to + copied, piece.bytes.data() + within, n);
    }
    copied += n;
  }
  return S_OK;
}
