// What the shared libraries export (nm -D --defined-only): only what their
// headers declare for callers. No instantiation of a template of the
// standard library, of libstdc++'s __gnu_cxx or of nlohmann-json; nothing
// that the library's headers do not name; and of libQORTyx's two classes
// exactly the public members that their header declares.
#include <cxxabi.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QORTestSupport.h"
#include "system/QORSystem.h"

namespace {

struct Symbol {
  std::string mangled;
  std::string demangled;
};

std::string Demangle(const std::string& mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), free);
  return status == 0 && text ? std::string(text.get()) : mangled;
}

// The symbols that "library" (a file of the build's library folder) defines
// in its dynamic symbol table, without those that the linker adds itself or
// that a sanitizer build adds.
std::vector<Symbol> ExportedSymbols(const std::string& library) {
  std::string path = QORPlatformLibraryDirectory() + "/" + library;
  QORProgramResult nm = QORRunProgram({QOR_TEST_NM, "-D", "--defined-only", path});
  EXPECT_EQ(0, nm.exitStatus) << nm.err;
  static const std::set<std::string> kLinkerSymbols = {"__bss_start", "_edata", "_end", "_init",
                                                       "_fini"};
  std::vector<Symbol> symbols;
  std::smatch m;
  static const std::regex kLine("^[0-9a-f]+ [A-Za-z] (\\S+)$");
  size_t start = 0;
  while (start < nm.out.size()) {
    size_t end = nm.out.find('\n', start);
    if (end == std::string::npos) end = nm.out.size();
    std::string line = nm.out.substr(start, end - start);
    start = end + 1;
    if (!std::regex_match(line, m, kLine)) continue;
    std::string name = m[1];
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    if (kLinkerSymbols.count(name) || name.rfind("__odr_asan", 0) == 0 ||
        name.rfind("__asan", 0) == 0)
      continue;
    symbols.push_back({name, Demangle(name)});
  }
  EXPECT_FALSE(symbols.empty()) << library;
  return symbols;
}

// The first name of a mangled symbol's qualified name ("std" for std::...,
// the class of a member, the function itself at namespace scope), or "" for
// a free operator. A symbol that is not mangled is its own name.
std::string FirstScope(const std::string& s) {
  if (s.rfind("_Z", 0) != 0) return s;
  size_t p = 2;
  auto skipNumber = [&] {
    if (p < s.size() && s[p] == 'n') ++p;
    while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) ++p;
    if (p < s.size() && s[p] == '_') ++p;
  };
  if (s.compare(p, 1, "T") == 0 && p + 1 < s.size() && strchr("IVST", s[p + 1])) {
    p += 2;  // typeinfo, its name, vtable, VTT
  } else if (s.compare(p, 2, "GV") == 0) {
    p += 2;  // guard variable
  } else if (s.compare(p, 2, "Th") == 0) {
    p += 2;  // non-virtual thunk
    skipNumber();
  } else if (s.compare(p, 2, "Tv") == 0) {
    p += 2;  // virtual thunk
    skipNumber();
    skipNumber();
  }
  if (p < s.size() && s[p] == 'Z') ++p;  // an entity local to a function
  if (p < s.size() && s[p] == 'N') {
    ++p;
    while (p < s.size() && strchr("rVKRO", s[p])) ++p;
  }
  if (s.compare(p, 2, "St") == 0) return "std";
  if (p + 1 < s.size() && s[p] == 'S' && strchr("absiod", s[p + 1])) return "std";
  size_t digits = p;
  while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) ++p;
  if (p == digits) return "";  // an operator
  size_t length = std::stoul(s.substr(digits, p - digits));
  return s.substr(p, length);
}

std::string ReadAll(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& f : files) text += QORReadFile(f) + "\n";
  return text;
}

std::vector<std::string> Headers(const std::string& dir, bool recurse) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.') continue;
    std::string path = dir + "/" + name;
    if (recurse && e->d_type == DT_DIR) {
      for (const std::string& f : Headers(path, false)) files.push_back(f);
    } else if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) {
      files.push_back(path);
    }
  }
  closedir(d);
  return files;
}

// The names that "text" holds, with the interface identifiers that
// QOR_DECLARE_IID(Name) declares as IID_Name.
std::set<std::string> Identifiers(const std::string& text) {
  std::set<std::string> names;
  static const std::regex kIdentifier("[A-Za-z_][A-Za-z_0-9]*");
  for (std::sregex_iterator i(text.begin(), text.end(), kIdentifier), end; i != end; ++i)
    names.insert(i->str());
  static const std::regex kInterface("QOR_DECLARE_IID\\(\\s*([A-Za-z_][A-Za-z_0-9]*)\\s*\\)");
  for (std::sregex_iterator i(text.begin(), text.end(), kInterface), end; i != end; ++i)
    names.insert("IID_" + (*i)[1].str());
  return names;
}

// Every exported symbol names something of the headers, and none is a
// foreign template's instantiation.
void ExpectOnlyDeclaredNames(const std::string& library, const std::set<std::string>& declared) {
  static const std::set<std::string> kForeign = {"std", "__gnu_cxx", "nlohmann"};
  for (const Symbol& symbol : ExportedSymbols(library)) {
    std::string scope = FirstScope(symbol.mangled);
    EXPECT_FALSE(kForeign.count(scope)) << library << " exports " << symbol.demangled;
    if (!scope.empty() && !kForeign.count(scope)) {
      EXPECT_TRUE(declared.count(scope))
          << library << " exports " << symbol.demangled << ", which its headers do not declare";
    }
  }
}

// A member of a class: its name and how many parameters it takes (-1 for a
// data member), which tells overloads of different lengths apart.
typedef std::pair<std::string, int> Member;

// The number of parameters in "list" (the text between the parentheses).
int CountParameters(const std::string& list) {
  int depth = 0, count = 0;
  bool any = false;
  for (char c : list) {
    if (c == '(' || c == '<') ++depth;
    if (c == ')' || c == '>') --depth;
    if (c == ',' && depth == 0) ++count;
    if (!isspace(static_cast<unsigned char>(c))) any = true;
  }
  return any && list != "void" ? count + 1 : 0;
}

// The public members that the header text declares for class "name".
std::set<Member> PublicMembers(const std::string& header, const std::string& name) {
  std::string text = std::regex_replace(header, std::regex("//[^\n]*"), "");
  size_t open = text.find("class QORTYX_EXPORT " + name + " ");
  EXPECT_NE(std::string::npos, open) << name;
  if (open == std::string::npos) return {};
  open = text.find('{', open);
  std::set<Member> members;
  std::string access = "private";
  std::string declaration;
  int braces = 0;
  for (size_t i = open + 1; i < text.size() && braces >= 0; ++i) {
    char c = text[i];
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (braces != 0 || c != ';') {
      if (braces == 0 && c != '}') declaration += c;
      continue;
    }
    std::smatch m;
    while (std::regex_search(declaration, m, std::regex("\\b(public|private|protected)\\s*:"))) {
      access = m[1];
      declaration = m.suffix();
    }
    if (access == "public" && declaration.find("= delete") == std::string::npos &&
        declaration.find("friend") == std::string::npos) {
      if (std::regex_search(declaration, m, std::regex("(~?[A-Za-z_]\\w*)\\s*\\(([^;]*)\\)"))) {
        members.insert({m[1], CountParameters(m[2])});
      } else if (std::regex_search(declaration, m, std::regex("([A-Za-z_]\\w*)\\s*$"))) {
        members.insert({m[1], -1});
      }
    }
    declaration.clear();
  }
  return members;
}

// The members of class "name" that "library" exports.
std::set<Member> ExportedMembers(const std::string& library, const std::string& name) {
  std::set<Member> members;
  std::string prefix = name + "::";
  for (const Symbol& symbol : ExportedSymbols(library)) {
    if (symbol.demangled.rfind(prefix, 0) != 0) continue;
    std::string rest = symbol.demangled.substr(prefix.size());
    size_t paren = rest.find('(');
    if (paren == std::string::npos) {
      members.insert({rest, -1});
    } else {
      size_t close = rest.rfind(')');
      members.insert(
          {rest.substr(0, paren), CountParameters(rest.substr(paren + 1, close - paren - 1))});
    }
  }
  return members;
}

std::string Describe(const std::set<Member>& members) {
  std::string text;
  for (const Member& m : members) text += " " + m.first + "/" + std::to_string(m.second);
  return text;
}

TEST(QORExports, TheLibraryExportsItsClassesPublicMembersAndTrace) {
  std::string include = QORSourceDir() + "/include";
  ExpectOnlyDeclaredNames("libQORTyx.so.1", Identifiers(ReadAll(Headers(include, false))));
  for (const char* name : {"QORTyxHelper", "QORTyxMappingAccess"}) {
    SCOPED_TRACE(name);
    std::string header = QORReadFile(include + "/" + name + ".h");
    std::set<Member> declared = PublicMembers(header, name);
    std::set<Member> exported = ExportedMembers("libQORTyx.so.1", name);
    EXPECT_EQ(Describe(declared), Describe(exported));
  }
}

TEST(QORExports, ThePlatformAndItsModulesExportWhatTheirHeadersDeclare) {
  std::set<std::string> declared =
      Identifiers(ReadAll(Headers(QORSourceDir() + "/platform", true)));
  for (const char* library : {"libQORPlatform.so.1", "libQORPlatformExchange.so.1"}) {
    SCOPED_TRACE(library);
    ExpectOnlyDeclaredNames(library, declared);
  }
}

}  // namespace
