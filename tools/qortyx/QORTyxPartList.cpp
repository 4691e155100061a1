#include "QORTyxPartList.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "QORTyxCommand.h"
#include "QORTyxCsv.h"

namespace {

const size_t kColumns = 8;
const char kColumnNames[] =
    "import identifier, title, description, part file, visualization file, STEP file, VKZ part "
    "file, metadata file";
// The longest import identifier, title and description: the storage service
// takes the identifier in the lookup's URL (its head holds 64 KiB at most,
// and the identifier goes percent-encoded) and the three in the import
// request (1 MiB at most, escapes included).
const size_t kLongestText = 16 * 1024;
const char* const kColumnLabels[kColumns] = {
    "import identifier",         "title",            "description",          "part file's path",
    "visualization file's path", "STEP file's path", "VKZ part file's path", "metadata file's path"};

// What is wrong with a field longer than its column takes, or "".
std::string TooLong(const QORTyxCsvRecord& record, size_t column) {
  size_t longest = column < 3 ? kLongestText : PATH_MAX - 1;
  if (record.sizes[column] <= longest) return std::string();
  std::string what = std::string("the ") + kColumnLabels[column] + " is " +
                     std::to_string(record.sizes[column]) + " bytes long, more than the " +
                     std::to_string(longest);
  return what + (column < 3 ? " that the storage service takes" : " that a path can have");
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Resolve(const std::string& folder, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return folder + "/" + path;
}

// "path" with its folder written as the folder's real path, so that two
// texts naming one file give one text. REQUIRES: the folder exists.
std::string Located(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = FolderOf(path);
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real)) return path;
  std::string located = real;
  if (located.back() != '/') located += '/';
  return located + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Checks that "path" names a regular file, adding its size to "bytes";
// gives what is wrong, or "" when nothing is.
std::string CheckFile(const char* what, const std::string& given, const std::string& path,
                      uint64_t& bytes) {
  if (given.empty()) return std::string("no ") + what + " is given";
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return std::string("the ") + what + " " + given + " cannot be read: " + strerror(errno);
  if (!S_ISREG(st.st_mode)) return std::string("the ") + what + " " + given + " is not a file";
  bytes += static_cast<uint64_t>(st.st_size);
  return std::string();
}

}  // namespace

bool QORTyxShareFingerprintFiles(const QORTyxListedPart& a, const QORTyxListedPart& b) {
  for (const std::string& file : a.fingerprintFiles)
    if (std::find(b.fingerprintFiles.begin(), b.fingerprintFiles.end(), file) !=
        b.fingerprintFiles.end())
      return true;
  return false;
}

bool QORTyxReadPartList(const std::string& path, std::vector<QORTyxListedPart>& parts,
                        std::vector<std::string>& problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems.push_back(path + ": cannot read the list: " + strerror(errno));
    return false;
  }
  std::vector<QORTyxCsvRecord> records;
  std::string error;
  int errorLine = 0;
  // No field is kept longer than any column takes: a longer one is told by
  // its length.
  if (!QORTyxParseCsv(in, std::max<size_t>(kLongestText, PATH_MAX), records, error, errorLine)) {
    problems.push_back(path + ":" + std::to_string(errorLine) + ": " + error);
    return false;
  }
  auto problem = [&](int line, const std::string& what) {
    problems.push_back(path + ":" + std::to_string(line) + ": " + what);
  };
  if (records.empty()) {
    problem(1, std::string("the list is empty; its heading names the columns: ") + kColumnNames);
    return false;
  }
  if (records[0].fields.size() != kColumns)
    problem(records[0].line, "the heading has " + std::to_string(records[0].fields.size()) +
                                 " columns, " + std::to_string(kColumns) + " expected: " +
                                 kColumnNames);
  const std::string folder = FolderOf(path);
  std::map<std::string, int> seen;
  for (size_t r = 1; r < records.size(); ++r) {
    const QORTyxCsvRecord& record = records[r];
    if (record.fields.size() != kColumns) {
      problem(record.line, std::to_string(record.fields.size()) + " columns, " +
                               std::to_string(kColumns) + " expected: " + kColumnNames);
      continue;
    }
    bool tooLong = false;
    for (size_t column = 0; column < kColumns; ++column) {
      std::string wrong = TooLong(record, column);
      if (!wrong.empty()) problem(record.line, wrong);
      tooLong = tooLong || !wrong.empty();
    }
    if (tooLong) continue;
    bool unnamed = false;
    for (size_t column = 3; column < kColumns; ++column) {
      std::string wrong =
          QORTyxNotUtf8(std::string("the ") + kColumnLabels[column], record.fields[column]);
      if (!wrong.empty()) problem(record.line, wrong);
      unnamed = unnamed || !wrong.empty();
    }
    if (unnamed) continue;
    const std::vector<std::string>& f = record.fields;
    QORTyxListedPart part;
    part.line = record.line;
    part.importId = f[0];
    part.title = f[1];
    part.description = f[2];
    part.part = Resolve(folder, f[3]);
    part.hvl = Resolve(folder, f[4]);
    part.step = Resolve(folder, f[5]);
    part.vkz = Resolve(folder, f[6]);
    part.metadata = Resolve(folder, f[7]);
    if (part.importId.empty()) problem(record.line, "the import identifier is empty");
    auto first = seen.emplace(part.importId, record.line);
    if (!part.importId.empty() && !first.second)
      problem(record.line, part.importId + " is listed already on line " +
                               std::to_string(first.first->second));
    const struct {
      const char* what;
      const std::string& given;
      const std::string& path;
      bool optional;
      bool fingerprinted;
    } kFiles[] = {
        {"part file", f[3], part.part, false, true},
        {"visualization file", f[4], part.hvl, false, true},
        {"STEP file", f[5], part.step, false, true},
        {"VKZ part file", f[6], part.vkz, true, true},
        {"metadata file", f[7], part.metadata, false, false},
    };
    for (const auto& file : kFiles) {
      if (file.optional && file.given.empty()) continue;
      std::string wrong = CheckFile(file.what, file.given, file.path, part.bytes);
      if (!wrong.empty()) problem(record.line, wrong);
      if (wrong.empty() && file.fingerprinted) {
        part.fingerprintFiles.push_back(Located(file.path));
        part.fingerprintFiles.push_back(part.fingerprintFiles.back() + "_out");
      }
    }
    parts.push_back(part);
  }
  if (problems.empty() && parts.empty()) problem(records[0].line, "the list names no part");
  return problems.empty();
}
