#include "system/QORMemory.h"

#include <cstdlib>
#include <cstring>

namespace {

class Heap : public QORMemoryBackend {
 public:
  char* DuplicateText(const char* text) override {
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (copy) memcpy(copy, text, size);
    return copy;
  }
};

QORMemoryBackend* g_backend = nullptr;

}  // namespace

char* QORMemory::DuplicateText(const char* text) {
  if (!text) return nullptr;
  static Heap heap;
  return (g_backend ? *g_backend : heap).DuplicateText(text);
}

void QORMemory::FreeText(char* text) { free(text); }

QORMemoryBackend* QORMemory::SetBackendForTests(QORMemoryBackend* backend) {
  QORMemoryBackend* old = g_backend;
  g_backend = backend;
  return old;
}
