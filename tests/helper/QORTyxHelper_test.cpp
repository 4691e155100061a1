#include "QORTyxHelper.h"

#include <gtest/gtest.h>

#include <string>

#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"

namespace {

// Read by a static initialiser of this file, which may run before those of
// the library: the two plain statics must hold their values before any
// code runs.
struct EarlyValues {
  QORBatchStatus status = QORTyxHelper::_serverStatus;
  bool uuidNull = QORTyxHelper::_sServerUuid == nullptr;
};
const EarlyValues kEarly;

TEST(QORTyxHelperStatics, ValuesAtLoad) {
  EXPECT_EQ(9u, kEarly.status);
  EXPECT_TRUE(kEarly.uuidNull);
  EXPECT_EQ(9u, QORTyxHelper::_serverStatus);
  EXPECT_EQ(nullptr, QORTyxHelper::_sServerUuid);
  struct Case {
    const char* label;
    const QORUnicodeString& value;
  };
  const Case kStrings[] = {
      {"_collabSpaceUrl", QORTyxHelper::_collabSpaceUrl},
      {"_usTelmorURL", QORTyxHelper::_usTelmorURL},
      {"_usFederatedURL", QORTyxHelper::_usFederatedURL},
      {"_usWendraURL", QORTyxHelper::_usWendraURL},
      {"_usTenantId", QORTyxHelper::_usTenantId},
      {"_usTenantNls", QORTyxHelper::_usTenantNls},
      {"_uXMLParameterPath", QORTyxHelper::_uXMLParameterPath},
  };
  for (const auto& c : kStrings) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(c.value.IsEmpty());
  }
}

TEST(QORTyxHelperObject, NewHelperIsNotInitialised) {
  QORTyxHelper helper;
  EXPECT_EQ(0, QORTyxHelperTestAccess::IsInitialized(helper));
  EXPECT_EQ(nullptr, QORTyxHelperTestAccess::Monitor(helper));
}

TEST(QORTyxHelperObject, DestroyingAHelperLeavesTheProcessState) {
  QORTyxHelper::_collabSpaceUrl = "https://storage.example/space";
  QORTyxHelper::_serverStatus = 3;
  { QORTyxHelper first; }
  QORTyxHelper second;
  EXPECT_EQ(std::string("https://storage.example/space"),
            QORTyxHelper::_collabSpaceUrl.ConvertToChar());
  EXPECT_EQ(3u, QORTyxHelper::_serverStatus);
  EXPECT_EQ(nullptr, QORTyxHelper::_sServerUuid);
}

TEST(QORTyxHelperTrace, ModuleTracePrintsToStandardOutput) {
  EXPECT_STREQ("OrvaneIntegration", s_QORTyxTrace.GetName());
  QORCaptureStdout capture;
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::%s --- in ---===\n", "Initialize");
  printf("\n QORTyxWebServicesHelper::%s failed!", "CollabSpaceImport");
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::%s --- out ---===\n", "Initialize");
  EXPECT_EQ(
      "=== QORTyxHelper::Initialize --- in ---===\n"
      "\n QORTyxWebServicesHelper::CollabSpaceImport failed!"
      "=== QORTyxHelper::Initialize --- out ---===\n",
      capture.Take());
}

}  // namespace
