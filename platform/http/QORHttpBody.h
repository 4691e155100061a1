// A request body described as pieces sent in order: bytes that the body
// holds, and files opened to read only (QORFOpen, mode "rb"), whose bytes
// are read only as the body goes out. A body of any size so takes no more
// memory than its texts and the client's send buffer.
//
//   QORHttpBody body;
//   body.AddBytes(head);
//   int part = body.AddFile(descriptor, size);  // the size seen at the open
//   body.AddBytes(tail);
//   int failed = -1;
//   HRESULT hr = client.SendRequest(body, failed);  // failed == part: the file changed
//
// A file goes out as it was when opened, or not at all: each read of it
// checks that its size on disk is still the size it was added with
// (QORFReadUnchanged), so a file that grows or shrinks while it is sent
// fails the send before the body is whole, and the peer never receives a
// body of another length than the one announced.
//
// Thread safety: a body is read by one send at a time; its descriptors stay
// the caller's, open until the send is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "system/QORTypes.h"

class QOR_PLATFORM_EXPORT QORHttpBody {
 public:
  // Appends "bytes" (copied). Returns the piece's number (from 0).
  int AddBytes(const std::string& bytes);
  // Appends the first "size" bytes of the file open as "descriptor", which
  // must keep that size while it is sent. Returns the piece's number.
  int AddFile(unsigned int descriptor, uint64_t size);

  // The body's length: every piece's bytes.
  uint64_t GetSize() const { return _size; }

  // Copies up to "count" bytes of the body from "offset" on into "to" and
  // gives their count in "copied" (fewer only at the body's end). A file of
  // no bytes is checked as the reading passes it. Returns S_OK, or the
  // failure of a file's read (QOR_E_FILE_CHANGED when it has grown or
  // shrunk, or the read's code) with that file's piece in "failedPiece";
  // "copied" then counts the bytes before it.
  HRESULT Read(uint64_t offset, char* to, size_t count, size_t& copied, int& failedPiece) const;

 private:
  struct Piece {
    uint64_t start;  // where it begins in the body
    uint64_t size;
    std::string bytes;
    unsigned int descriptor;  // 0 for bytes
  };
  std::vector<Piece> _pieces;
  uint64_t _size = 0;
};
