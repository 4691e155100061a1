// Finding the programs that only the platform starts (CertUtil,
// QORBatchServer): the variable when set, else libexec/qortyx/ beside the
// platform library's folder; never PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "QORTestSupport.h"
#include "system/QORSystem.h"

namespace {

// The same file whatever the spelling of its path ("lib/../libexec").
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

TEST(QORFindPlatformExecutable, TheHelperFolderByDefaultAndTheVariableWhenSet) {
  QORTempDir dir;
  std::string fake = dir.Write("CertUtil", "#!/bin/sh\nexit 0\n");
  chmod(fake.c_str(), 0755);
  // A program of that name on PATH is never taken.
  std::string path = dir.path() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  QORScopedEnv onPath("PATH", path.c_str());

  struct Case {
    const char* label;
    const char* variable;  // QOR_CERTUTIL, null: unset
    std::string expected;  // the path given, or "" for the helper folder's program
  };
  const Case kCases[] = {
      {"unset", nullptr, ""},
      {"empty counts as unset", "", ""},
      {"set", "/opt/tools/CertUtil", "/opt/tools/CertUtil"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORScopedEnv variable("QOR_CERTUTIL", c.variable);
    std::string found = QORFindPlatformExecutable("QOR_CERTUTIL", "CertUtil");
    if (c.expected.empty()) {
      EXPECT_TRUE(SameFile(QORHelperDir() + "/CertUtil", found)) << found;
    } else {
      EXPECT_EQ(c.expected, found);
    }
  }
}

TEST(QORFindPlatformExecutable, AMissingProgramIsNamedWhereItShouldLie) {
  std::string found = QORFindPlatformExecutable(nullptr, "QORNoSuchHelper");
  std::string expected = QORPlatformLibraryDirectory() + "/";
  EXPECT_EQ(expected, found.substr(0, expected.size()));
  EXPECT_EQ("/libexec/qortyx/QORNoSuchHelper",
            found.substr(found.size() - std::string("/libexec/qortyx/QORNoSuchHelper").size()));
}

}  // namespace
