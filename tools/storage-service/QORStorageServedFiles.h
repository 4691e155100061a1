// Opening the files that the store pages hand out: the service's own (the
// uploads and the converted views in its files folder) and the files of a
// package that its import recorded, only while each is still the file that
// was imported. A file is opened without following a symbolic link at any
// folder of its path or at its name, must be a regular file, and must have
// the size and, where the import recorded one, the MD5 that the import
// recorded; so nothing outside is ever read through a link swapped in, and
// nothing but what was imported is handed out.
//
// Thread safety: every function may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QORHttpServer.h"

// What the import recorded of a file.
struct QORImportedFile {
  int64_t size = -1;  // bytes; below 0: not recorded
  std::string md5;    // 32 hex digits, in either case; anything else: none recorded
};

enum class QORStoredFileState {
  kSame,     // opened, and it is the file that was imported
  kMissing,  // nothing is at the path (or a folder of the path is missing)
  kChanged,  // something else is there now
};

// Opens "path": an absolute path, or, when "folder" is not empty, a path
// inside that folder (the service's own files folder, whose own path is
// taken as it is given). Gives kSame with the open file in "file"; else
// "file" is left null, and for kChanged "why" says what changed, as a clause
// ("a symbolic link lies on its path", "it has 12 bytes, the import recorded
// 7731", ...). A path with an empty, "." or ".." component is kMissing.
//
// The MD5 is computed only for a file not seen before as it is now (its
// device, inode, size and change time), so that serving a large file again
// costs no second read of it.
QORStoredFileState QOROpenStoredFile(const std::string& folder, const std::string& path,
                                     const QORImportedFile& imported,
                                     std::shared_ptr<QORHttpFileBody>& file, std::string& why);

// An entity tag of the open file "file" as it is now (its device, inode,
// size and times): it changes whenever its bytes may have. "" when the file
// cannot be examined.
std::string QORStoredFileEtag(const QORHttpFileBody& file);
