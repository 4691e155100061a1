// The part's metadata readers: the import time stamp of a comma-separated
// file, and the title and the description of a semicolon-separated
// attribute file.
#include <cstring>

#include "QORTyxHelper.h"
#include "QORTyxTextLines.h"
#include "system/QORSystem.h"

namespace {

using QORTyxWeb::kLineLimit;
using QORTyxWeb::LineOf;

// The attribute readers: the value of the first line that opens with "key",
// up to the next ";", without double quotes at its ends.
HRESULT ReadAttribute(const QORUnicodeString& path, const QORUnicodeString& key,
                      QORUnicodeString& value) {
  if (path.IsEmpty()) return E_INVALIDARG;
  unsigned int descriptor = 0;
  HRESULT hr = QORFOpen(path, "r", descriptor);
  if (FAILED(hr)) return hr;
  char buffer[kLineLimit + 1];
  memset(buffer, 0, sizeof buffer);
  if (QORFEof(descriptor) == 0) {
    QORFClose(descriptor);
    return hr;
  }
  const int keyLength = key.GetLengthInChar();
  for (;;) {
    if (QORFGets(buffer, kLineLimit, descriptor) != 0) break;
    QORUnicodeString line = LineOf(buffer);
    if (line.SearchSubString(key, 0, QORSearchFirst) == 0) {
      int end = line.SearchSubString(";", keyLength, QORSearchFirst);
      // A key line without a further ";" gives the rest of the line.
      QORUnicodeString candidate = line.SubString(keyLength, end < 0 ? -1 : end - keyLength);
      candidate.Strip(QORStripBoth, U'"');
      if (!candidate.IsEmpty()) {
        value = candidate;
        hr = S_OK;
        break;
      }
    }
    if (QORFEof(descriptor) == 0) break;
  }
  QORFClose(descriptor);
  return hr;
}

}  // namespace

HRESULT QORTyxHelper::GetTimestamp(QORUnicodeString& path, QORUnicodeString& stamp) {
  if (path.IsEmpty()) return E_INVALIDARG;
  unsigned int descriptor = 0;
  HRESULT hr = QORFOpen(path, "r", descriptor);
  if (FAILED(hr)) return hr;
  char buffer[kLineLimit + 1];
  memset(buffer, 0, sizeof buffer);
  int lineNumber = 0;
  while (QORFEof(descriptor) != 0) {
    if (QORFGets(buffer, kLineLimit, descriptor) != 0) break;
    ++lineNumber;
    if (lineNumber == 1) continue;  // the heading
    QORUnicodeString line = LineOf(buffer);
    int comma = line.SearchSubString(",", 0, QORSearchLast);
    if (comma < 0) continue;
    QORUnicodeString value = line.SubString(comma + 1, -1);
    if (value.IsEmpty()) continue;
    stamp = value;
    hr = S_OK;
    break;
  }
  QORFClose(descriptor);
  return hr;
}

HRESULT QORTyxHelper::GetTitle(QORUnicodeString& path, QORUnicodeString& title) {
  return ReadAttribute(path, "\"Orvane.PartTitle\";", title);
}

HRESULT QORTyxHelper::GetDescription(QORUnicodeString& path, QORUnicodeString& description) {
  return ReadAttribute(path, "\"DESIGN\";", description);
}
