// The bag of life-cycle roots: one reference held per root.
#include <gtest/gtest.h>

#include "QORTestSupport.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QORPLMID.h"

namespace {

const char* const kRoot = "A0000000000000000000000000000001";

TEST(PLMIDText, RootsBagHoldsOneReferencePerRoot) {
  QORIAdpPLMIdentificator* object = nullptr;
  QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(kRoot), object);
  {
    QOROmbLifeCycleRootsBag bag;
    EXPECT_HR(E_INVALIDARG, bag.InsertRoot(nullptr));
    EXPECT_HR(S_OK, bag.InsertRoot(object));
    EXPECT_HR(S_FALSE, bag.InsertRoot(object));
    EXPECT_EQ(2u, object->RefCount());
    EXPECT_EQ(1, bag.Size());
  }
  EXPECT_EQ(1u, object->RefCount());
  object->Release();
}

}  // namespace
