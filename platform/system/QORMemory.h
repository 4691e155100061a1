// Copies of narrow texts that outlive the call that made them (a batch
// server's identity, say), owned by the caller and given back with FreeText.
// A copy that cannot be made is reported, never a crash: the caller decides
// what a missing copy means.
//
// Thread safety: any thread; SetBackendForTests only while no other thread
// copies.
#pragma once

#include "system/QORTypes.h"

class QOR_PLATFORM_EXPORT QORMemoryBackend {
 public:
  virtual ~QORMemoryBackend() = default;
  // A copy of "text" (not null) in a block that FreeText releases, or null
  // when no memory is left.
  virtual char* DuplicateText(const char* text) = 0;
};

class QOR_PLATFORM_EXPORT QORMemory {
 public:
  // A copy of "text", NUL included, that the caller owns and releases with
  // FreeText. Null when "text" is null or no memory is left for it.
  static char* DuplicateText(const char* text);
  // Releases a copy made by DuplicateText; null is allowed.
  static void FreeText(char* text);

  // Test seam: routes the copies to "backend" (not owned), whose blocks must
  // be ones that FreeText can release (malloc's); null restores the heap.
  // Gives the backend it replaces (null for the heap).
  static QORMemoryBackend* SetBackendForTests(QORMemoryBackend* backend);
};
