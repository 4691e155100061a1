// Who holds a store: the processes that hold a lock on its files, for the
// reason of a write that waited too long.
#pragma once

#include <string>

#include "system/QORTypes.h"

// The processes with a write lock on the store's file or its -shm file (a
// writer's, in WAL mode), or with the mark of a long transaction (a package
// import), as "process 4082 (QORBatchServer)" or "processes 4082
// (QORBatchServer), 4090 (sqlite3)"; "" when the system cannot tell (no
// /proc/locks, or no lock held now). Reads /proc/locks and opens none of the
// store's own files, since closing a descriptor of one would drop this
// process's locks on it.
QOR_PLATFORM_EXPORT std::string QORPLMStoreLockHolders(const std::string& storePath);
