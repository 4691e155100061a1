// The list of parts that "qortyx import-web --list FILE" imports: a CSV file
// with a heading line, then one part a line: import identifier, title,
// description, part file, visualization file, STEP file, VKZ part file (may
// be empty), metadata file. Relative paths are taken from the list's folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QORTyxListedPart {
  int line = 0;  // where the part's record begins in the list
  std::string importId, title, description, part, hvl, step, vkz, metadata;
  uint64_t bytes = 0;  // the sizes of its files together
  // What the import's fingerprints read and write: each file it hashes (all
  // but the metadata file) and the "_out" file beside it, where the digest
  // is written; each as its folder's real path and its name.
  std::vector<std::string> fingerprintFiles;
};

// Whether the fingerprints of "a" and "b" would meet in one file, so that
// the two must not be imported at once.
bool QORTyxShareFingerprintFiles(const QORTyxListedPart& a, const QORTyxListedPart& b);

// Reads and checks the list at "path". Every problem found goes to
// "problems" as "PATH:LINE: what is wrong" (a missing or extra column, an
// empty import identifier, one listed twice, a file that is not there or is
// no regular file, text that is not well-formed CSV). Returns true when
// there is none; "parts" then holds the list in its order.
bool QORTyxReadPartList(const std::string& path, std::vector<QORTyxListedPart>& parts,
                        std::vector<std::string>& problems);
