#include <gtest/gtest.h>

#include <string>

#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "system/QORFailureReasons.h"

namespace {

TEST(QORTyxHelperFailureReason, TellsTheLatestOperationsFirstFailure) {
  QORTempDir dir;
  std::string missing = dir.File("no-such-folder");
  QORTyxHelper helper;
  const struct {
    const char* label;
    std::string directory;
    HRESULT hr;
    HRESULT reasonResult;
    std::string reason;
  } kCases[] = {
      {"a folder that is not there", missing, E_FAIL, S_OK,
       "cannot open the folder " + missing + ": No such file or directory"},
      {"a success forgets what came before", dir.path(), S_OK, S_FALSE, "untouched"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORFailureReasons::Record(QorFailureHttp, E_FAIL, "left by an earlier call");
    QORUnicodeString directory(c.directory), file;
    EXPECT_HR(c.hr, helper.GetFilefromDirectory(directory, ".stp", file));
    QORUnicodeString reason("untouched");
    EXPECT_HR(c.reasonResult, QORTyxHelper::GetLastFailureReason(reason));
    EXPECT_EQ(c.reason, reason.ToUTF8());
  }
}

}  // namespace
