/*
 * Looks up a service key by reducing the request's URL to one normalized origin and comparing that
 * text exactly with the origin of each credentials line. QORFindServiceKey drives the search: it
 * passes each listed path, then the store's own folder, to KeyAt, which reads files with
 * ReadSmallFile and scans them with KeyInText. An empty string means no result at every stage, so
 * an unreadable file and one without a match both let the search go on. Nothing is kept between
 * calls, so an edited file counts from the next lookup.
 */
#include "http/QORServiceCredentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "store/QORPLMStore.h"
#include "system/QORSystem.h"

namespace {

const off_t kLargestFile = 1 << 20;
const size_t kLongestKey = 1024;

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Excluding blanks and control characters keeps a key from breaking the header line it ends up in.
// Bytes from 0x80 up fail whether char is signed or not.
bool IsKey(const std::string& key) {
  if (key.empty() || key.size() > kLongestKey) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// The whole of the regular file "path", or false (not one, too large,
// unreadable).
bool ReadSmallFile(const std::string& path, std::string& text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // turns it away.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The checks use the descriptor, not the path, so they apply to the very file that is read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargestFile;
  text.clear();
  char buffer[8192];
  ssize_t n = 0;
  while (ok && (n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    // Checked again while reading, because the file can grow after fstat.
    ok = text.size() <= static_cast<size_t>(kLargestFile);
  }
  close(fd);
  // Only a read that reached the end of the file leaves n at 0; an error leaves -1.
  return ok && n == 0;
}

// The key that the credentials text "text" holds for "origin", or "".
std::string KeyInText(const std::string& text, const std::string& origin) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t urlStart = line.find_first_not_of(" \t");
    if (urlStart == std::string::npos || line[urlStart] == '#') continue;
    size_t urlEnd = line.find_first_of(" \t", urlStart);
    // With no blank after the URL the search starts at the line's end and finds nothing, so a line
    // without a key is skipped.
    size_t keyStart =
        line.find_first_not_of(" \t", urlEnd == std::string::npos ? line.size() : urlEnd);
    if (keyStart == std::string::npos) continue;
    size_t keyEnd = line.find_last_not_of(" \t");
    std::string key = line.substr(keyStart, keyEnd + 1 - keyStart);
    if (IsKey(key) && QORUrlOrigin(line.substr(urlStart, urlEnd - urlStart)) == origin) return key;
  }
  return std::string();
}

// The key for "origin" in the credentials file "path", or in the files of
// the folder "path"; "" when there is none.
std::string KeyAt(const std::string& path, const std::string& origin) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string();
  std::string text;
  if (!S_ISDIR(st.st_mode)) return ReadSmallFile(path, text) ? KeyInText(text, origin) : "";
  DIR* dir = opendir(path.c_str());
  if (!dir) return std::string();
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  // In name order, so that the same folder always gives the same key.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!ReadSmallFile(path + "/" + name, text)) continue;
    std::string key = KeyInText(text, origin);
    if (!key.empty()) return key;
  }
  return std::string();
}

}  // namespace

std::string QORServiceFolder(const std::string& store) {
  if (QORPLMStore::NamesADatabaseServer(store))
    return QORHomeDirectory() + "/server-store.services";
  // realpath fails for a store that does not exist yet; the name is then used as given. Its result
  // is malloc'ed, hence the free, which accepts null.
  char* resolved = realpath(store.c_str(), nullptr);
  std::string file = resolved ? resolved : store;
  free(resolved);
  return file + ".services";
}

std::string QORServiceKeyFile(const std::string& store, const std::string& url) {
  std::string origin = QORUrlOrigin(url);
  if (origin.empty()) return std::string();
  std::string name;
  for (char c : origin.substr(origin.find("://") + 3)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (plain)
      name.push_back(c);
    else if (c == ':')
      name.push_back('_');
  }
  return QORServiceFolder(store) + "/" + origin.substr(0, origin.find("://")) + "_" + name;
}

std::string QORUrlOrigin(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return std::string();
  std::string scheme = Lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::string();
  size_t start = sep + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  // User name and password must go before the search for ":", which would otherwise stop inside
  // "user:password".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  size_t hostEnd = authority[0] == '[' ? authority.find(']') : authority.find(':');
  if (authority.empty() || (authority[0] == '[' && hostEnd == std::string::npos))
    return std::string();
  // Steps past the bracket, so that what follows an IPv6 host must be a port or nothing.
  if (authority[0] == '[') ++hostEnd;
  if (hostEnd == std::string::npos) hostEnd = authority.size();
  std::string host = Lower(authority.substr(0, hostEnd));
  std::string port = scheme == "https" ? "443" : "80";
  if (hostEnd < authority.size()) {
    if (authority[hostEnd] != ':') return std::string();
    std::string given = authority.substr(hostEnd + 1);
    bool digits =
        !given.empty() && given.size() <= 5 &&
        std::all_of(given.begin(), given.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::string();
    // Five digits at most cannot overflow an int, and the round trip drops leading zeros, so
    // ":0443" equals ":443".
    port = std::to_string(atoi(given.c_str()));
  }
  if (host.empty()) return std::string();
  return scheme + "://" + host + ":" + port;
}

std::string QORFindServiceKey(const std::string& url) {
  std::string origin = QORUrlOrigin(url);
  if (origin.empty()) return std::string();
  if (const char* setting = getenv("QOR_HTTP_CREDENTIALS")) {
    std::string list = setting;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = std::min(list.find(':', start), list.size());
      // Empty entries, as from "a::b" or a trailing ":", are skipped.
      if (end > start) {
        std::string key = KeyAt(list.substr(start, end - start), origin);
        if (!key.empty()) return key;
      }
      start = end + 1;
    }
  }
  return KeyAt(QORServiceFolder(QORPLMStore::DefaultName()), origin);
}
