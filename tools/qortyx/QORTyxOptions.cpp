// The options of the commands: "--name VALUE", "--name=VALUE", and
// suggestions for what was mistyped.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "QORTyxCommand.h"
#include "system/QORUnicodeString.h"

namespace {

// The options the running command asked for, for the suggestions.
std::vector<std::string>& KnownOptions() {
  static std::vector<std::string> known;
  return known;
}

void Remember(const std::string& flag) {
  if (std::find(KnownOptions().begin(), KnownOptions().end(), flag) == KnownOptions().end())
    KnownOptions().push_back(flag);
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool QORTyxTakesValue(const std::string& word) {
  static const char* const kFlags[] = {"--json", "--quiet", "--help", "--worker"};
  return word.compare(0, 2, "--") == 0 && word.find('=') == std::string::npos &&
         std::find(std::begin(kFlags), std::end(kFlags), word) == std::end(kFlags);
}

namespace {

// Where "flag" is given in "args" at or after "from" (as "--name" or
// "--name=VALUE", never as another option's value), or args.size().
size_t FindOption(const std::vector<std::string>& args, const std::string& flag, size_t from) {
  for (size_t i = from; i < args.size(); i += QORTyxTakesValue(args[i]) ? 2 : 1)
    if (args[i] == flag || args[i].compare(0, flag.size() + 1, flag + "=") == 0) return i;
  return args.size();
}

}  // namespace

std::string QORTyxTakeOption(std::vector<std::string>& args, const char* name, bool required) {
  std::string flag = std::string("--") + name;
  Remember(flag);
  size_t i = FindOption(args, flag, 0);
  if (i < args.size()) {
    bool joined = args[i] != flag;
    if (!joined && i + 1 >= args.size()) throw QORTyxUsageError{flag + " needs a value"};
    std::string value = joined ? args[i].substr(flag.size() + 1) : args[i + 1];
    args.erase(args.begin() + i, args.begin() + i + (joined ? 1 : 2));
    if (FindOption(args, flag, i) < args.size())
      throw QORTyxUsageError{flag + " given twice"};
    return value;
  }
  if (required) {
    // A mistyped spelling of it says more than its absence.
    for (const std::string& arg : args) {
      std::string given = arg.substr(0, arg.find('='));
      if (given.compare(0, 2, "--") == 0 && QORTyxClosest(given, {flag}) == flag)
        throw QORTyxUsageError{"unknown option '" + given + "'; did you mean " + flag + "?"};
    }
    throw QORTyxUsageError{flag + " is required"};
  }
  return std::string();
}

void QORTyxRejectExtra(const std::vector<std::string>& args) {
  if (args.empty()) return;
  const std::string& extra = args[0];
  if (extra.size() > 1 && extra[0] == '-') {
    std::string flag = extra.substr(0, extra.find('='));
    std::string closest = QORTyxClosest(flag, KnownOptions());
    throw QORTyxUsageError{"unknown option '" + flag + "'" +
                           (closest.empty() ? "" : "; did you mean " + closest + "?")};
  }
  throw QORTyxUsageError{"unexpected argument '" + extra + "'"};
}

void QORTyxRejectOptions(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg.compare(0, 2, "--") == 0) QORTyxRejectExtra({arg});
}

std::string QORTyxClosest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = 3;  // more edits than this is another word
  for (const std::string& candidate : candidates) {
    if (word.size() >= 3 && candidate.compare(0, word.size(), word) == 0) return candidate;
    size_t distance = EditDistance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::string QORTyxNotUtf8(const std::string& what, const std::string& text) {
  // The platform's own reading: a text it would change is not UTF-8.
  QORUnicodeString read;
  read.BuildFromUTF8(text.data(), text.size());
  if (read.ToUTF8() == text) return "";
  std::string shown;
  for (unsigned char c : text) {
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02X", c);
    shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return what + " '" + shown +
         "' is not UTF-8 text: the platform takes file names, as every text, in Unicode and "
         "cannot name that one (rename the file)";
}
