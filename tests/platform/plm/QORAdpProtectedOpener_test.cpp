// The protected opener: the element with its completion into the bag,
// against a real store.
#include <gtest/gtest.h>

#include "QORPLMSampleStore.h"
#include "plm/QORAdpProtectedOpener.h"
#include "plm/QOROmbLifeCycleRootsBag.h"

namespace {

TEST_F(PLMStoreTest, OpenerLoadsTheElementWithItsCompletionIntoTheBag) {
  QOROmbLifeCycleRootsBag bag;
  QORAdpProtectedOpener opener(QORAdpProtectedCompletionParametersFactory::Authoring(), nullptr);
  QOROmbLoadingModeRuleSet rules;
  QORPLMComponentData data;
  EXPECT_HR(E_FAIL, opener.CompleteAndOpen(data, bag, rules));  // no element yet
  EXPECT_HR(E_INVALIDARG, opener.AddElement(nullptr));
  QORIAdpPLMIdentificator* identificator = Identificator(kPart);
  EXPECT_HR(S_OK, opener.AddElement(identificator));
  EXPECT_HR(E_FAIL, opener.CompleteAndOpen(data, bag, rules));  // no loading mode
  EXPECT_HR(E_INVALIDARG, rules.ApplyPredefinedRules(7));
  EXPECT_HR(S_OK, rules.ApplyPredefinedRules(QorLoadAll));
  EXPECT_HR(S_OK, opener.CompleteAndOpen(data, bag, rules));
  ASSERT_EQ(1, bag.Size());
  EXPECT_EQ(std::vector<std::string>({kPart, kShape, kRoot}), SessionIds());
  identificator->Release();

  QORAdpProtectedOpener missing(QORAdpProtectedCompletionParametersFactory::Authoring(), nullptr);
  identificator = Identificator(kAbsent);
  missing.AddElement(identificator);
  EXPECT_HR(QOR_E_PLM_NOT_FOUND, missing.CompleteAndOpen(data, bag, rules));
  EXPECT_EQ(1, bag.Size());
  identificator->Release();
}

}  // namespace
