// Uses the installed library the way a calling module does.
#include <cstdio>

#include "QORTyxHelper.h"
#include "QORTyxMappingAccess.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  QORTyxHelper helper;
  QORUnicodeString directory(argv[1]);
  QORUnicodeString file;
  HRESULT hr = helper.GetFilefromDirectory(directory, ".stp", file);
  printf("file: %s\nstatus: %u\ntrace: %s\n", file.ConvertToChar(), QORTyxHelper::_serverStatus,
         s_QORTyxTrace.GetName());
  return SUCCEEDED(hr) && !file.IsEmpty() ? 0 : 1;
}
