#include "QORTyxPartList.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "QORTyxCsv.h"

namespace {

const size_t kColumns = 8;
const char kColumnNames[] =
    "import identifier, title, description, part file, visualization file, STEP file, VKZ part "
    "file, metadata file";

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Resolve(const std::string& folder, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return folder + "/" + path;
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

bool QORTyxReadPartList(const std::string& path, std::vector<QORTyxListedPart>& parts,
                        std::vector<std::string>& problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems.push_back(path + ": cannot read the list: " + strerror(errno));
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<QORTyxCsvRecord> records;
  std::string error;
  int errorLine = 0;
  if (!QORTyxParseCsv(text.str(), records, error, errorLine)) {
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
    } kFiles[] = {
        {"part file", f[3], part.part, false},
        {"visualization file", f[4], part.hvl, false},
        {"STEP file", f[5], part.step, false},
        {"VKZ part file", f[6], part.vkz, true},
        {"metadata file", f[7], part.metadata, false},
    };
    for (const auto& file : kFiles) {
      if (file.optional && file.given.empty()) continue;
      std::string wrong = CheckFile(file.what, file.given, file.path, part.bytes);
      if (!wrong.empty()) problem(record.line, wrong);
    }
    parts.push_back(part);
  }
  if (problems.empty() && parts.empty()) problem(records[0].line, "the list names no part");
  return problems.empty();
}
