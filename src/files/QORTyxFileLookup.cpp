// Finding a file of a given extension in one directory.
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "system/QORSystem.h"

namespace {

// Whether the last occurrence of "extension" in "name" lies after its
// first character.
bool HoldsAfterFirstCharacter(const QORUnicodeString& name, const QORUnicodeString& extension) {
  return name.SearchSubString(extension, 0, QORSearchLast) > 0;
}

}  // namespace

HRESULT QORTyxHelper::GetFilefromDirectory(QORUnicodeString& directory,
                                           const QORUnicodeString& extension,
                                           QORUnicodeString& file) try {
  TyxBeginOperation();
  QORDIR* handle = nullptr;
  if (QOROpenDirectory(&directory, handle) != 0) return E_FAIL;

  QORUnicodeString lowerExtension = extension.ToLower();
  int end = 0;
  QORDirEnt entry;
  while (QORReadDirectory(handle, &entry, &end, 0) == 0) {
    const QORUnicodeString& name = entry.name;
    if (name != "." && name != "..") {
      if (HoldsAfterFirstCharacter(name, extension) ||
          HoldsAfterFirstCharacter(name, lowerExtension)) {
        file = entry.path;
        break;
      }
    }
    if (end != 0) break;
  }
  return QORCloseDirectory(handle);
} catch (...) {
  return TyxResultOfException();
}
