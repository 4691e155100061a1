// Root identification: both lookups of the root, on an initialised helper
// and on one that the two-argument form initialises from the manifest.
#include <gtest/gtest.h>

#include "QORIdentificationTestSupport.h"

using namespace QORIdTest;

namespace {

TEST_F(RootTest, OneArgumentLookup) {
  // It starts null because the lookup refuses a pointer that is already filled, as the last call
  // of this test shows.
  QORIAdpPLMIdentificator* identificator = nullptr;
  {
    QORCaptureStdout capture;
    EXPECT_HR(E_FAIL, helper.GetRootAdpPLMIdentificator(identificator));  // no external id
    // The lookup prints its line even when it fails, and the exact comparison allows no other
    // output.
    EXPECT_EQ(kRootIn, capture.Take());
  }
  QORTyxHelperTestAccess::SetManifest(helper, "/packages/p.xml", kRootExtId);
  ASSERT_HR(S_OK, helper.GetRootAdpPLMIdentificator(identificator));
  ASSERT_NE(nullptr, identificator);
  // A count of one means the caller holds the only reference, which the Release at the end of the
  // test gives back.
  EXPECT_EQ(1u, identificator->RefCount());
  QORPLMID plmid;
  identificator->GetPLMID(plmid);
  EXPECT_EQ(kRoot, plmid.PhysicalId());

  QORIAdpPLMIdentificator* kept = identificator;
  QORCaptureStdout capture;
  // The helper and its external id are unchanged since the successful call, so only the filled
  // pointer can cause this code. The pointer must also survive the refusal, or the reference it
  // holds would be lost.
  EXPECT_HR(E_INVALIDARG, helper.GetRootAdpPLMIdentificator(identificator));
  EXPECT_EQ(kRootIn, capture.Take());
  EXPECT_EQ(kept, identificator);
  identificator->Release();
}

TEST_F(RootTest, TwoArgumentLookupOnAnInitialisedHelper) {
  const std::string kPlease =
      "=== QORTyxHelper::GetRootAdpPLMIdentificator with 2 arguments === PLEASE USE "
      "GetRootAdpPLMIdentificator with 1 argument instead ! ===\n";
  QORTyxHelperTestAccess::SetManifest(helper, "/packages/p.xml", kRootExtId);
  QORIAdpPLMIdentificator_var identificator;
  {
    QORCaptureStdout capture;
    // The path differs from the helper's manifest, and S_OK shows that an initialised helper keeps
    // to its own root.
    EXPECT_HR(S_OK,
              helper.GetRootAdpPLMIdentificator(QORUnicodeString("/elsewhere.xml"), identificator));
    std::vector<std::string> lines = HelperLines(capture.Take());
    EXPECT_EQ(std::vector<std::string>({kPlease, kRootIn}), lines);
  }
  ASSERT_TRUE(identificator);
  EXPECT_EQ(1u, identificator->RefCount());  // the smart pointer's only

  // Nothing found: the output is set to null.
  QORTyxHelperTestAccess::SetManifest(helper, "/packages/p.xml", "ORV-NONE");
  // The smart pointer still holds the first root here, so the null check below proves that the
  // call cleared it.
  EXPECT_HR(E_INVALIDARG,
            helper.GetRootAdpPLMIdentificator(QORUnicodeString("/elsewhere.xml"), identificator));
  EXPECT_FALSE(identificator);
}

TEST(RootPackage, TwoArgumentLookupInitialisesFromTheManifest) {
  QORStoreFixture db;
  QORScopedEnv home("QOR_HOME", db.dir().File("home").c_str());
  ASSERT_EQ(0, ImportSamplePackage(db.dir()));
  // No manifest is set on this helper, so the external id can come only from the file passed to
  // the lookup.
  QORTyxHelper helper;
  QORIAdpPLMIdentificator_var identificator;
  QORCaptureStdout capture;
  HRESULT hr = helper.GetRootAdpPLMIdentificator(
      QORUnicodeString(QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml"), identificator);
  std::vector<std::string> lines = HelperLines(capture.Take());
  EXPECT_HR(S_OK, hr);
  ASSERT_TRUE(identificator);
  QORPLMID plmid;
  identificator->GetPLMID(plmid);
  EXPECT_EQ("Product", plmid.Type());
  // The request to use the other form comes first, the lookup's line last.
  ASSERT_GE(lines.size(), 2u);
  // Only the first and last lines are compared, which leaves room for lines printed by the
  // initialisation between them. The size check before this keeps front and back valid.
  EXPECT_EQ(
      "=== QORTyxHelper::GetRootAdpPLMIdentificator with 2 arguments === PLEASE USE "
      "GetRootAdpPLMIdentificator with 1 argument instead ! ===\n",
      lines.front());
  EXPECT_EQ(kRootIn, lines.back());
}

}  // namespace
