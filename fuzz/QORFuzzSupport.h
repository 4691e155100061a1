// Small helpers shared by the fuzz programs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

// A folder of this fuzz process's own, made once and removed at exit.
inline const std::string& QORFuzzFolder() {
  static std::string* folder = [] {
    char pattern[] = "/tmp/qortyx-fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    auto* path = new std::string(made);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(QORFuzzFolder(), ec);
    });
    return path;
  }();
  return *folder;
}

// Writes the input to a file of the fuzz folder and gives its path.
inline std::string QORFuzzWriteInput(const char* name, const uint8_t* data, size_t size) {
  std::string path = QORFuzzFolder() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    if (size) fwrite(data, 1, size, f);
    fclose(f);
  }
  return path;
}

// Sends what the library prints (trace and error lines) to /dev/null.
inline void QORFuzzSilenceStdout() {
  static bool done = [] {
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
    }
    return true;
  }();
  (void)done;
}
