// What several benchmarks share: files read and written whole, the exchange
// package of N components that the package import benchmarks load, and the
// check that completion gave the rows of its baseline.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

inline void QORBenchWriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string QORBenchReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes at "path" the manifest of a root product with an instance of each
// of "components" components.
inline void QORBenchWriteManifest(const std::string& path, int components) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Package format=\"KVDX\" version=\"1\" rootRefs=\"ref-frame\">\n"
         "  <Reference id=\"ref-frame\" type=\"Product\" name=\"Conveyor frame\">\n"
         "    <UniqueID External=\"KST-FRAME-0001\"/>\n";
  for (int i = 0; i < components; ++i)
    out << "    <Instance id=\"inst-" << i << "\" name=\"Bracket " << i << ".1\" ref=\"ref-" << i
        << "\"/>\n";
  out << "  </Reference>\n";
  char external[32];
  for (int i = 0; i < components; ++i) {
    snprintf(external, sizeof external, "KST-BRK-%07d", i);
    out << "  <Reference id=\"ref-" << i << "\" type=\"Component\" name=\"Bracket " << i
        << "\">\n    <UniqueID External=\"" << external << "\"/>\n  </Reference>\n";
  }
  out << "</Package>\n";
}

// Whether "qortyx complete -" wrote to "oursOut" the "count" rows that its
// baseline wrote to "theirsOut": "plmid: ID" for a row "ID", "plmid:
// QORPLMID_Null" for an empty one, and the result line last. "why" says
// where they part.
inline bool QORBenchSameCompletionRows(const std::string& oursOut, const std::string& theirsOut,
                                       int count, std::string& why) {
  std::istringstream ours(QORBenchReadText(oursOut)), theirs(QORBenchReadText(theirsOut));
  std::string a, b;
  int rows = 0;
  while (std::getline(theirs, b)) {
    ++rows;
    if (!std::getline(ours, a) || a != "plmid: " + (b.empty() ? "QORPLMID_Null" : b)) {
      why = "row " + std::to_string(rows) + " differs: '" + a + "' for '" + b + "'";
      return false;
    }
  }
  if (rows != count || !std::getline(ours, a) || a != "result: 0x00000000") {
    why = std::to_string(rows) + " rows, then '" + a + "'";
    return false;
  }
  return true;
}
