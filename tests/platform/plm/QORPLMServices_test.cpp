// The open services: their modes, null entries and focus, and what they
// give back when the store fails, against a real store.
#include <gtest/gtest.h>

#include "QORPLMSampleStore.h"
#include "plm/QORKDRNavOpenParameters.h"
#include "plm/QORPLMServices.h"

namespace {

TEST_F(PLMStoreTest, OpenServiceModesNullEntriesAndFocus) {
  QORIPLMOpen* open = nullptr;
  ASSERT_HR(S_OK, QORPLMServices::GetOpenServices(open));
  QORListPtrQORIAdpPLMIdentificator ids, focus;
  QORIAdpPLMIdentificator* web = Identificator(kWeb);
  QORIAdpPLMIdentificator* root = Identificator(kRoot);
  ids.Append(web);
  ids.Append(nullptr);
  ids.Append(root);
  focus.Append(root);
  QORKDRNavOpenParameters objectsOnly;
  objectsOnly.SetModeValue(0x00204820);
  QORListValQORString messages;
  QORString lastError;
  QORListPtrQORBaseUnknown opened;
  EXPECT_HR(E_FAIL, open->Open(ids, focus, objectsOnly, messages, lastError, opened, true, false));
  ASSERT_EQ(2, opened.Size());
  EXPECT_EQ(static_cast<QORBaseUnknown*>(QORCast<QORIPLMComponent>(opened[1])), opened[1]);
  QORPLMID first;
  QORCast<QORIPLMComponent>(opened[1])->GetPLMID(first);
  EXPECT_EQ(kRoot, first.PhysicalId());  // the focus comes first
  ASSERT_EQ(1, messages.Size());
  EXPECT_EQ("entry 2: no identificator", lastError.str());
  EXPECT_EQ(std::vector<std::string>({kWeb, kRoot}), SessionIds());
  EXPECT_EQ(1u, web->RefCount());  // the service keeps no reference

  QORKDRNavOpenParameters withCompletion;
  withCompletion.SetModeValue(0x04204820);
  QORListPtrQORIAdpPLMIdentificator rootOnly;
  rootOnly.Append(root);
  opened.RemoveAll();
  EXPECT_HR(S_OK, open->Open(rootOnly, rootOnly, withCompletion, messages, lastError, opened, true,
                             false));
  EXPECT_EQ(1, opened.Size());
  EXPECT_EQ(std::vector<std::string>({kWeb, kRoot, kPart, kShape}), SessionIds());

  QORListPtrQORIAdpPLMIdentificator empty;
  EXPECT_HR(E_INVALIDARG,
            open->Open(empty, empty, withCompletion, messages, lastError, opened, true, false));
  web->Release();
  root->Release();
  open->Release();
}

TEST_F(PLMStoreTest, OpenServiceStoreFailureGivesBackWhatItLoaded) {
  // The root is in the session already; the part needs the store, which
  // cannot be opened: the open stops with the store's code.
  QORIPLMSpace* space = Space();
  QORIPLMComponent* held = nullptr;
  ASSERT_HR(S_OK, space->LoadObject(QORPLMID(kRoot), QorCompleteNone, &held));
  space->Release();
  ULONG before = held->RefCount();
  std::string blocker = db.dir().Write("not-a-folder", "x");
  QORScopedEnv brokenStore("QOR_PLM_STORE", (blocker + "/plm.db").c_str());

  QORIPLMOpen* open = nullptr;
  ASSERT_HR(S_OK, QORPLMServices::GetOpenServices(open));
  QORIAdpPLMIdentificator* root = Identificator(kRoot);
  QORIAdpPLMIdentificator* part = Identificator(kPart);
  QORListPtrQORIAdpPLMIdentificator ids, focus;
  ids.Append(root);
  ids.Append(part);
  focus.Append(root);
  QORKDRNavOpenParameters objectsOnly;
  objectsOnly.SetModeValue(0x00204820);
  QORListValQORString messages;
  QORString lastError;
  QORListPtrQORBaseUnknown opened;
  EXPECT_HR(QOR_E_STORE,
            open->Open(ids, focus, objectsOnly, messages, lastError, opened, true, false));
  EXPECT_EQ(before, held->RefCount());  // no reference of the load left behind
  held->Release();
  root->Release();
  part->Release();
  open->Release();
}

}  // namespace
