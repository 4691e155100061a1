// The session space: loading along the completion and locating what is
// loaded, against a real store.
#include <gtest/gtest.h>

#include "QORPLMSampleStore.h"
#include "plm/QORPLMComponent.h"

namespace {

TEST_F(PLMStoreTest, LoadingFollowsTheCompletionOnceEach) {
  QORIPLMSpace* space = Space();
  QORIPLMComponent* alone = nullptr;
  ASSERT_HR(S_OK, space->LoadObject(QORPLMID(kPart), QorCompleteNone, &alone));
  EXPECT_EQ(std::vector<std::string>({kPart}), SessionIds());

  // Instances only: part has none, so nothing new; root brings part (held).
  EXPECT_HR(S_OK, space->LoadObject(QORPLMID(kRoot), QorCompleteInstances, nullptr));
  EXPECT_EQ(std::vector<std::string>({kPart, kRoot}), SessionIds());

  // Everything, through the cycle, each object once; the held part is the
  // same object.
  QORIPLMComponent* again = nullptr;
  EXPECT_HR(S_OK, space->LoadObject(QORPLMID(kRoot), QorCompleteAll, nullptr));
  EXPECT_HR(S_OK, space->LoadObject(QORPLMID(kPart), QorCompleteAll, &again));
  EXPECT_EQ(alone, again);
  EXPECT_EQ(std::vector<std::string>({kPart, kRoot, kShape}), SessionIds());
  QORUnicodeString name;
  again->GetName(name);
  EXPECT_EQ("Bracket", name.ToUTF8());

  EXPECT_HR(QOR_E_PLM_NOT_FOUND, space->LoadObject(QORPLMID(kAbsent), QorCompleteAll, nullptr));
  EXPECT_HR(E_INVALIDARG, space->LoadObject(QORPLMID_Null, QorCompleteAll, nullptr));
  EXPECT_EQ(3u, SessionIds().size());
  alone->Release();
  again->Release();
  space->Release();
}

TEST_F(PLMStoreTest, LocateFindsOnlyLoadedObjects) {
  QORIPLMSpace* space = Space();
  QORIAdpPLMIdentificator* identificator = Identificator(kRoot);
  QORBaseUnknown* object = nullptr;
  EXPECT_HR(E_FAIL, space->LocateObject(identificator, CLSID_QORBaseUnknown,
                                        reinterpret_cast<void**>(&object)));
  EXPECT_EQ(nullptr, object);
  space->LoadObject(QORPLMID(kRoot), QorCompleteNone, nullptr);
  EXPECT_HR(S_OK, space->LocateObject(identificator, CLSID_QORBaseUnknown,
                                      reinterpret_cast<void**>(&object)));
  ASSERT_NE(nullptr, object);
  EXPECT_STREQ("QORPLMObject", object->IsA());
  object->Release();
  identificator->Release();
  space->Release();
}

}  // namespace
