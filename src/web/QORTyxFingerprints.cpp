// File fingerprints (MD5 through the CertUtil tool) and the part's metadata
// readers: the import time stamp, the title and the description.
#include "QORTyxFingerprints.h"

#include <cstring>
#include <string>
#include <vector>

#include "QORTyxHelper.h"
#include "process/QORProcess.h"
#include "system/QORSystem.h"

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

QORUnicodeString QORTyxFingerprintOutput(const QORUnicodeString& path) {
  QORUnicodeString stripped = path;
  stripped.Strip(QORStripLeading);
  return stripped + "_out";
}

QORTyxFingerprintRuns::~QORTyxFingerprintRuns() {
  // A run whose tool did not start has no process, and its wait does nothing.
  int exitStatus = 0;
  for (Run& run : _runs) QORWaitProcess(run.process, exitStatus);
}

bool QORTyxFingerprintRuns::CanRunAtOnce(const std::vector<QORUnicodeString>& paths) {
  std::vector<QORUnicodeString> files, outputs;
  for (const QORUnicodeString& path : paths) {
    if (path.IsEmpty()) continue;
    files.push_back(path);
    outputs.push_back(QORTyxFingerprintOutput(path));
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j)
      if (QORIsSamePath(outputs[i], outputs[j])) return false;
    for (const QORUnicodeString& file : files)
      if (QORIsSamePath(outputs[i], file)) return false;
  }
  return true;
}

void QORTyxFingerprintRuns::Start(const QORUnicodeString& path) {
  Run run;
  run.path = path;
  run.outputPath = QORTyxFingerprintOutput(path);
  _QORDeleteFile(run.outputPath);
  // A tool that cannot start is left not started: it has no output to read
  // (an output path that is a link planted since the delete is refused, and
  // must not be read).
  QORStartProcess(QORFindPlatformExecutable("QOR_CERTUTIL", "CertUtil"),
                  {"-hashfile", path.ToUTF8(), "MD5"}, run.outputPath, run.process);
  _runs.push_back(run);
}

bool QORTyxFingerprintRuns::Has(const QORUnicodeString& path) const {
  for (const Run& run : _runs)
    if (run.path == path) return true;
  return false;
}

HRESULT QORTyxFingerprintRuns::Finish(const QORUnicodeString& path, QORUnicodeString& digest) {
  auto run = _runs.begin();
  while (run != _runs.end() && !(run->path == path)) ++run;
  if (run == _runs.end()) return E_FAIL;
  Run finished = *run;
  _runs.erase(run);
  if (finished.process.pid <= 0) return E_FAIL;  // the tool did not start
  // The tool's exit status is not looked at: its output file alone tells.
  int exitStatus = 0;
  QORWaitProcess(finished.process, exitStatus);

  unsigned int descriptor = 0;
  HRESULT hr = QORFOpen(finished.outputPath, "r", descriptor);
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

HRESULT QORTyxHelper::CreatMD5Hash(const QORUnicodeString& path, QORUnicodeString& digest,
                                   QORTyxFingerprintRuns* started) {
  if (started && started->Has(path)) return started->Finish(path, digest);
  QORTyxFingerprintRuns runs;
  runs.Start(path);
  return runs.Finish(path, digest);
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
