// The description folders of the batch folder ($QOR_HOME/batch/NAME-ID/):
// which process owns each, and the removal of those whose process has ended.
//
// A folder is marked as its process's by a shared flock(2) on its ".owner"
// file, held until the process ends (a crash included); a folder whose mark
// can be locked exclusively belongs to no live process. A mark is locked
// before it appears under that name, so a claim never looks ended.
//
// Thread safety: may be called from several threads and processes at once.
#pragma once

#include <string>

#include "system/QORTypes.h"

// Makes "folder" (with its parents, owner-only) and marks it as this
// process's for the rest of its life. Returns false, with errno saying why,
// when it cannot be made.
QOR_PLATFORM_EXPORT bool QORBatchClaimFolder(const std::string& folder);

// Removes the description folders of "batchFolder" whose process has ended,
// except the one holding the newest report file ("*.report"): the last
// import's report, which a user may still want to read. Folders of live
// processes, folders without an owner mark and the logs folder are left
// alone. Returns the number of folders removed.
QOR_PLATFORM_EXPORT int QORBatchSweepFolders(const std::string& batchFolder);
