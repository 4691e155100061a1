// File fingerprints (MD5 through the CertUtil tool) and the part's metadata
// readers: the import time stamp, the title and the description.
#include <cstring>
#include <string>
#include <vector>

#include "QORProcess.h"
#include "QORSystem.h"
#include "QORTyxHelper.h"

namespace {

const int kLineLimit = 1024;

// A line read, without the line feeds at its ends.
QORUnicodeString LineOf(const char* buffer) {
  QORUnicodeString line(buffer);
  line.Strip(QORStripBoth, U'\n');
  return line;
}

bool IsDigestLine(const QORUnicodeString& line) {
  return line.GetLengthInChar() == 32 && line.SearchSubString(" ", 0, QORSearchFirst) < 0 &&
         line.SearchSubString(".", 0, QORSearchFirst) < 0;
}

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

HRESULT QORTyxHelper::CreatMD5Hash(const QORUnicodeString& path, QORUnicodeString& digest) {
  QORUnicodeString stripped = path;
  stripped.Strip(QORStripLeading);
  QORUnicodeString outputPath = stripped + "_out";
  _QORDeleteFile(outputPath);

  // The tool's exit status is not looked at: its output file alone tells.
  // A tool that cannot run has none (an output path that is a link planted
  // since the delete is refused, and must not be read either).
  int exitStatus = 0;
  if (FAILED(QORRunProcess(QORFindPlatformExecutable("QOR_CERTUTIL", "CertUtil"),
                           {"-hashfile", path.ToUTF8(), "MD5"}, outputPath, exitStatus)))
    return E_FAIL;

  unsigned int descriptor = 0;
  HRESULT hr = QORFOpen(outputPath, "r", descriptor);
  if (FAILED(hr)) return hr;
  char buffer[kLineLimit + 1];
  memset(buffer, 0, sizeof buffer);
  while (QORFEof(descriptor) != 0) {
    if (QORFGets(buffer, kLineLimit, descriptor) != 0) break;
    QORUnicodeString line = LineOf(buffer);
    if (IsDigestLine(line)) {
      digest = line;
      hr = S_OK;
      break;
    }
  }
  QORFClose(descriptor);
  return digest.IsEmpty() ? E_FAIL : hr;
}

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
