// File fingerprints: MD5 through the CertUtil tool, in their turn or started
// ahead.
#include "QORTyxFingerprints.h"

#include <cstring>
#include <string>
#include <vector>

#include "QORTyxHelper.h"
#include "QORTyxTextLines.h"
#include "process/QORProcess.h"
#include "system/QORSystem.h"

namespace {

using QORTyxWeb::kLineLimit;
using QORTyxWeb::LineOf;

bool IsDigestLine(const QORUnicodeString& line) {
  return line.GetLengthInChar() == 32 && line.SearchSubString(" ", 0, QORSearchFirst) < 0 &&
         line.SearchSubString(".", 0, QORSearchFirst) < 0;
}

std::string CertUtil() { return QORFindPlatformExecutable("QOR_CERTUTIL", "CertUtil"); }

std::vector<std::string> CertUtilArguments(const QORUnicodeString& path) {
  return {"-hashfile", path.ToUTF8(), "MD5"};
}

// The digest in a fingerprint's output file: its first line that passes the
// digest test. Returns S_OK with "digest" set, E_FAIL when no line passes,
// or the open's failure code.
HRESULT ReadDigest(const QORUnicodeString& output, QORUnicodeString& digest) {
  unsigned int descriptor = 0;
  HRESULT hr = QORFOpen(output, "r", descriptor);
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

}  // namespace

QORUnicodeString QORTyxFingerprintOutput(const QORUnicodeString& path) {
  QORUnicodeString stripped = path;
  stripped.Strip(QORStripLeading);
  return stripped + "_out";
}

QORTyxFingerprintRuns::~QORTyxFingerprintRuns() {
  int exitStatus = 0;
  for (Run& run : _runs) {
    // A run waiting for its turn has no process, and its wait does nothing.
    QORWaitProcess(run.process, exitStatus);
    if (!run.temporary.IsEmpty()) _QORDeleteFile(run.temporary);
  }
  if (!_folder.IsEmpty()) QORRemoveFolder(_folder);
}

bool QORTyxFingerprintRuns::HasFolder() {
  if (_folder.IsEmpty() && !_folderRefused)
    _folderRefused = FAILED(QORMakePrivateFolder("fingerprints", _folder));
  return !_folder.IsEmpty();
}

void QORTyxFingerprintRuns::Start(const QORUnicodeString& path) {
  Run run;
  run.path = path;
  bool rewrittenBefore = false;
  for (const QORUnicodeString& output : _outputs)
    rewrittenBefore = rewrittenBefore || QORIsSamePath(path, output);
  _outputs.push_back(QORTyxFingerprintOutput(path));
  _runs.reserve(_runs.size() + 1);  // a started run is always listed
  if (!rewrittenBefore && HasFolder()) {
    run.temporary = _folder + "/" + QORUnicodeString(std::to_string(++_made));
    if (FAILED(QORStartProcess(CertUtil(), CertUtilArguments(path), run.temporary, run.process))) {
      _QORDeleteFile(run.temporary);  // a start that fails may leave it, empty
      run.temporary = QORUnicodeString();
    }
  }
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
  if (run->temporary.IsEmpty()) {
    _runs.erase(run);
    return RunInTurn(path, digest);
  }
  // The run stays listed until its output is dropped, so that whatever
  // stops here leaves the destructor its process and its output.
  // The tool's exit status is not looked at: its output alone tells.
  int exitStatus = 0;
  QORWaitProcess(run->process, exitStatus);
  // As in a run in its turn: the previous output file goes, and the output
  // file is made as the tool's would be (never through a link).
  const QORUnicodeString output = QORTyxFingerprintOutput(path);
  _QORDeleteFile(output);
  HRESULT placed = QORPlaceProcessOutput(CertUtil(), run->temporary, output);
  _QORDeleteFile(run->temporary);
  _runs.erase(run);
  if (FAILED(placed)) return E_FAIL;
  return ReadDigest(output, digest);
}

HRESULT QORTyxFingerprintRuns::RunInTurn(const QORUnicodeString& path, QORUnicodeString& digest) {
  const QORUnicodeString output = QORTyxFingerprintOutput(path);
  _QORDeleteFile(output);
  // A tool that cannot start has no output to read (an output path that is a
  // link planted since the delete is refused, and must not be read).
  QORProcess process;
  if (FAILED(QORStartProcess(CertUtil(), CertUtilArguments(path), output, process))) return E_FAIL;
  // The tool's exit status is not looked at: its output file alone tells.
  int exitStatus = 0;
  QORWaitProcess(process, exitStatus);
  return ReadDigest(output, digest);
}

HRESULT QORTyxHelper::CreatMD5Hash(const QORUnicodeString& path, QORUnicodeString& digest,
                                   QORTyxFingerprintRuns* started) {
  if (started && started->Has(path)) return started->Finish(path, digest);
  return QORTyxFingerprintRuns::RunInTurn(path, digest);
}
