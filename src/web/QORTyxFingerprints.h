// Fingerprints that run alongside other work: the web import starts each
// file's fingerprint (a CertUtil process) as soon as the file's upload
// begins, and takes its digest once the uploads are done. The library starts
// no thread: each fingerprint is a child process of its own.
#pragma once

#include <vector>

#include "process/QORProcess.h"
#include "system/QORUnicodeString.h"

// The output file of the fingerprint of "path": the path without leading
// blanks, followed by "_out".
QORUnicodeString QORTyxFingerprintOutput(const QORUnicodeString& path);

// Fingerprints started ahead of their use, each awaited when its digest is
// taken. Runs that are still going when the object is destroyed are awaited
// there and their results dropped.
// Thread safety: used by one thread, the one that started the runs (a run is
// killed when that thread ends).
class QORTyxFingerprintRuns {
 public:
  QORTyxFingerprintRuns() = default;
  ~QORTyxFingerprintRuns();
  QORTyxFingerprintRuns(const QORTyxFingerprintRuns&) = delete;
  QORTyxFingerprintRuns& operator=(const QORTyxFingerprintRuns&) = delete;

  // Whether the fingerprints of "paths" (empty ones left out) can run at
  // once: no two of them write one output file, and no output file is one
  // of the files themselves (that file would change under the other runs).
  static bool CanRunAtOnce(const std::vector<QORUnicodeString>& paths);

  // Deletes a previous output file of "path" and starts the tool on it.
  void Start(const QORUnicodeString& path);
  // Whether a run of "path" was started and its digest not taken yet.
  bool Has(const QORUnicodeString& path) const;
  // Waits for the run of "path" and reads its digest from the output file.
  // Returns S_OK with "digest" set; E_FAIL when the tool could not run or
  // printed no digest; the open's failure code when the output file cannot
  // be opened. REQUIRES: Has(path).
  HRESULT Finish(const QORUnicodeString& path, QORUnicodeString& digest);

 private:
  struct Run {
    QORUnicodeString path;
    QORUnicodeString outputPath;
    QORProcess process;  // not started when the tool could not start
  };
  std::vector<Run> _runs;
};
