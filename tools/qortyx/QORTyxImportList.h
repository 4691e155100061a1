// Importing a list of parts: "qortyx import-web --list FILE [--jobs N]".
//
// The library's helpers of one process share process-wide state (the
// discovered server) and are used from one thread at a time, so the parts go
// to worker processes, "jobs" at once: each worker is qortyx itself
// ("import-web --worker"), holds one helper for all the parts it is given
// (one discovery, one kept-alive connection) and imports one part at a time.
// A worker ends with the command (it is killed when its parent dies), and a
// part that a killed worker left is imported or not: the storage service
// creates an object in one transaction. A part that shares a file to
// fingerprint with a part being imported waits for it: the digest of a file
// is written beside the file, so two fingerprints of one file would meet.
//
// Before importing a part, its worker looks the import identifier up; a part
// already in the store is skipped, so a list run again imports only what is
// left. A part that fails is looked up once more, since another run may have
// imported it meanwhile.
#pragma once

#include <string>

#include "system/QORTypes.h"

// Reads and checks the list (nothing is sent for a list with problems, each
// told with its line on standard error: the result is then E_INVALIDARG),
// then imports its parts. Prints one line a part as it ends ("imported: ID
// OBJECT", "skipped: ID OBJECT ...", "failed: ID line N (CODE): REASON"),
// with --json one object a part instead; on a terminal, one progress line on
// standard error; at the end "summary: ..." and each failure again. Returns
// S_OK when no part failed, else E_FAIL.
HRESULT QORTyxImportList(const std::string& listPath, int jobs);

// The worker: reads parts, one JSON object a line, on standard input, and
// writes the outcome of each as one JSON line on descriptor 3, until its
// input ends.
HRESULT QORTyxRunImportWorker();
