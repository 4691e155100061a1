// qor-view-converter FOLDER
//
// Started by qor-storage-service for each 3D view that it makes from a part
// file, as a child process of its own with limits on its memory and time, so
// that a part that is hard or hostile to convert costs the service nothing
// but this child. The part file is open as descriptor 3; it is converted as
// GetHVLFromQORPart converts a part file of its own folder: FOLDER/part.QORPart
// is made a link to the open file (which names that file, wherever it lies
// now) and the view is written as FOLDER/part.hvl (glTF 2.0 binary). The
// result code and the most address space the conversion mapped, in bytes,
// go to descriptor 4 as "0x%08X %llu\n" (a conversion that failed near its
// memory limit most likely failed for it). Exit status 0 when the view was
// written, 1 when it was not, 2 for a wrong use.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "QORTyxHelper.h"

namespace {

// The most address space this process has mapped, in bytes (VmPeak).
unsigned long long PeakAddressSpace() {
  FILE* status = fopen("/proc/self/status", "r");
  unsigned long long kib = 0;
  char line[256];
  while (status && fgets(line, sizeof line, status))
    if (sscanf(line, "VmPeak: %llu kB", &kib) == 1) break;
  if (status) fclose(status);
  return kib * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qor-view-converter FOLDER (the part file open as descriptor 3)\n");
    return 2;
  }
  std::string link = std::string(argv[1]) + "/part.QORPart";
  HRESULT hr = E_FAIL;
  if (symlink("/proc/self/fd/3", link.c_str()) == 0) {
    QORTyxHelper helper;
    QORFilePath part(link.c_str());
    QORFilePath visualization;
    hr = helper.GetHVLFromQORPart(part, visualization);
  } else {
    fprintf(stderr, "qor-view-converter: cannot make %s: %s\n", link.c_str(), strerror(errno));
  }
  dprintf(4, "0x%08X %llu\n", static_cast<unsigned>(hr), PeakAddressSpace());
  return SUCCEEDED(hr) ? 0 : 1;
}
