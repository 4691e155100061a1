// The platform's folders include one another in one direction only: no folder
// includes a folder that includes it back, however long the way round. Every
// include names the folder it reaches into ("http/QORHttpClient.h"), so the
// folders' graph is read from the include lines themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "QORTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Why one folder depends on another: the first include seen that does it.
struct Arrow {
  std::string file;     // the including file, under platform/
  std::string include;  // as the include writes it
};

// folder -> each folder it includes -> why.
using FolderGraph = std::map<std::string, std::map<std::string, Arrow>>;

// The folder of "platform" that holds "path", "" for a file outside any.
std::string FolderOf(const fs::path& platform, const fs::path& path) {
  fs::path rel = path.lexically_relative(platform);
  if (rel.empty() || *rel.begin() == ".." || std::next(rel.begin()) == rel.end()) return "";
  return rel.begin()->string();
}

// The arrows between the folders of "platform", as the compiler resolves each
// quoted include: beside the including file, then from platform/.
FolderGraph ReadFolderGraph(const fs::path& given) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  const fs::path platform = fs::canonical(given);
  FolderGraph graph;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(platform)) {
    const std::string from = FolderOf(platform, entry.path());
    if (!entry.is_regular_file() || from.empty()) continue;
    graph[from];
    std::ifstream in(entry.path());
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, kInclude)) continue;
      fs::path target = entry.path().parent_path() / match[1].str();
      if (!fs::exists(target)) target = platform / match[1].str();
      if (!fs::exists(target)) continue;  // not one of the platform's headers
      const std::string to = FolderOf(platform, fs::canonical(target));
      if (to.empty() || to == from) continue;
      graph[from].emplace(
          to, Arrow{entry.path().lexically_relative(platform).string(), match[1].str()});
    }
  }
  return graph;
}

// The shortest way from "start" back to it ("start", ..., "start"), empty
// when there is none.
std::vector<std::string> ShortestCycle(const FolderGraph& graph, const std::string& start) {
  std::map<std::string, std::string> cameFrom;
  std::vector<std::string> frontier = {start};
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (const std::string& folder : frontier) {
      for (const auto& [to, arrow] : graph.at(folder)) {
        if (to == start) {
          std::vector<std::string> cycle = {start};
          for (std::string at = folder; at != start; at = cameFrom.at(at))
            cycle.insert(cycle.begin() + 1, at);
          cycle.push_back(start);
          return cycle;
        }
        if (cameFrom.emplace(to, folder).second) next.push_back(to);
      }
    }
    frontier = std::move(next);
  }
  return {};
}

// One cycle through each folder that lies on one, each cycle once, from the
// first of its folders in name order.
std::vector<std::vector<std::string>> FolderCycles(const FolderGraph& graph) {
  std::vector<std::vector<std::string>> cycles;
  std::set<std::set<std::string>> seen;
  for (const auto& entry : graph) {
    std::vector<std::string> cycle = ShortestCycle(graph, entry.first);
    if (cycle.empty()) continue;
    if (seen.insert(std::set<std::string>(cycle.begin(), cycle.end())).second)
      cycles.push_back(cycle);
  }
  return cycles;
}

// "a -> b -> a", then for each arrow the include that draws it.
std::string Describe(const FolderGraph& graph, const std::vector<std::string>& cycle) {
  std::string text;
  for (const std::string& folder : cycle) text += (text.empty() ? "" : " -> ") + folder;
  for (size_t i = 0; i + 1 < cycle.size(); ++i) {
    const Arrow& arrow = graph.at(cycle[i]).at(cycle[i + 1]);
    text += "\n  " + cycle[i] + " -> " + cycle[i + 1] + ": platform/" + arrow.file +
            " includes \"" + arrow.include + "\"";
  }
  return text;
}

TEST(PlatformFolders, NoFolderIncludesOneThatIncludesItBack) {
  const FolderGraph graph = ReadFolderGraph(std::string(QOR_TEST_SOURCE_DIR) + "/platform");
  ASSERT_TRUE(graph.count("system") && graph.count("http")) << "the platform was not read";
  for (const std::vector<std::string>& cycle : FolderCycles(graph))
    ADD_FAILURE() << "a folder cycle: " << Describe(graph, cycle);
}

TEST(PlatformFolders, CyclesAreFoundWithTheIncludesThatCloseThem) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> described;                      // one per cycle
  };
  const std::vector<Case> cases = {
      {"one direction, a header beside its source",
       {{"a/A.cpp", "#include \"A.h\"\n#include \"b/B.h\"\n"},
        {"a/A.h", ""},
        {"b/B.h", "#include \"c/C.h\"\n"},
        {"c/C.h", "#include <vector>\n#include \"no/Such.h\"\n"}},
       {}},
      {"two folders",
       {{"a/A.cpp", "#include \"b/B.h\"\n"},
        {"b/B.h", ""},
        {"b/B.cpp", "  #  include \"a/A.h\"  // the way back\n"},
        {"a/A.h", ""}},
       {"a -> b -> a\n"
        "  a -> b: platform/a/A.cpp includes \"b/B.h\"\n"
        "  b -> a: platform/b/B.cpp includes \"a/A.h\""}},
      {"three folders, and one outside the cycle",
       {{"a/A.h", "#include \"b/B.h\"\n"},
        {"b/B.h", "#include \"c/C.h\"\n"},
        {"c/C.h", "#include \"a/A.h\"\n"},
        {"d/D.h", "#include \"a/A.h\"\n"}},
       {"a -> b -> c -> a\n"
        "  a -> b: platform/a/A.h includes \"b/B.h\"\n"
        "  b -> c: platform/b/B.h includes \"c/C.h\"\n"
        "  c -> a: platform/c/C.h includes \"a/A.h\""}},
  };
  for (const Case& c : cases) {
    QORTempDir dir;
    for (const auto& [path, content] : c.files) dir.Write("platform/" + path, content);
    const FolderGraph graph = ReadFolderGraph(dir.File("platform"));
    std::vector<std::string> described;
    for (const std::vector<std::string>& cycle : FolderCycles(graph))
      described.push_back(Describe(graph, cycle));
    EXPECT_EQ(c.described, described) << c.label;
  }
}

}  // namespace
