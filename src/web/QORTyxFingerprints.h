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

// Fingerprints started ahead of their turn. A run started ahead writes its
// output into a private temporary folder, never beside the file, so that
// nothing in the user's folders changes until the fingerprint's turn comes:
// Finish then does what a fingerprint run in its turn does (the previous
// output file deleted, the tool's output left at the output file, the digest
// read from there). Runs never finished are awaited when the object is
// destroyed, and their outputs dropped with the folder.
// Thread safety: used by one thread, the one that started the runs (a run is
// killed when that thread ends).
class QORTyxFingerprintRuns {
 public:
  QORTyxFingerprintRuns() = default;
  ~QORTyxFingerprintRuns();
  QORTyxFingerprintRuns(const QORTyxFingerprintRuns&) = delete;
  QORTyxFingerprintRuns& operator=(const QORTyxFingerprintRuns&) = delete;

  // Starts the fingerprint of "path", whose turn comes after those of the
  // paths started before it. A path that is the output file of one of those
  // is not started now: their turns rewrite it, and its digest must be that
  // of what they leave; it runs in its turn instead. So does one whose tool
  // cannot start now (its output is then what a run in its turn leaves).
  void Start(const QORUnicodeString& path);
  // Whether "path" was started and its digest not taken yet.
  bool Has(const QORUnicodeString& path) const;
  // The turn of "path", started first (the earliest of its runs, when it was
  // started more than once). Returns S_OK with "digest" set; E_FAIL when the
  // tool could not run, when its output file was refused or printed no
  // digest; the open's failure code when the output file cannot be opened.
  // REQUIRES: Has(path).
  HRESULT Finish(const QORUnicodeString& path, QORUnicodeString& digest);
  // The fingerprint of "path" in its turn, with nothing started ahead:
  // deletes a previous output file, runs the tool into it and reads the
  // digest from it. Returns as Finish.
  static HRESULT RunInTurn(const QORUnicodeString& path, QORUnicodeString& digest);

 private:
  struct Run {
    QORUnicodeString path;
    QORUnicodeString temporary;  // the output of a run started ahead, else empty
    QORProcess process;          // not started: the run waits for its turn
  };
  // The private folder, made by the first run started ahead.
  bool HasFolder();

  std::vector<Run> _runs;
  std::vector<QORUnicodeString> _outputs;  // of every path started, in order
  QORUnicodeString _folder;
  bool _folderRefused = false;
  unsigned _made = 0;  // temporary outputs named so far
};
