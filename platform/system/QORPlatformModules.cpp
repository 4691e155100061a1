#include "system/QORPlatformModules.h"

#include <dlfcn.h>

#include <mutex>

#include "system/QORSystem.h"

void* QORLoadPlatformModule(const char* fileName, std::string* error) {
  std::string path = QORPlatformLibraryDirectory() + "/" + fileName;
  // Bound at once and visible to what loads later, as a library that the
  // program linked would be.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle && error) *error = dlerror();
  return handle;
}

HRESULT QORLoadPlatformModules(std::string* error) {
  static std::once_flag once;
  static HRESULT result = S_OK;
  static std::string reason;
  std::call_once(once, [] {
    std::string files = QOR_PLATFORM_MODULE_FILES;
    size_t start = 0;
    while (start < files.size()) {
      size_t end = files.find(':', start);
      if (end == std::string::npos) end = files.size();
      std::string file = files.substr(start, end - start);
      start = end + 1;
      std::string why;
      if (!file.empty() && !QORLoadPlatformModule(file.c_str(), &why)) {
        result = E_FAIL;
        if (reason.empty()) reason = "cannot load " + file + ": " + why;
      }
    }
  });
  if (FAILED(result) && error) *error = reason;
  return result;
}
