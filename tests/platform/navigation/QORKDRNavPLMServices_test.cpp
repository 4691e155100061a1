// The physical-identifier lookup of the navigation services, by scope,
// against a real store.
#include <gtest/gtest.h>

#include "../plm/QORPLMSampleStore.h"
#include "navigation/QORKDRNavPLMServices.h"
#include "plm/QOROmx.h"

namespace {

TEST_F(PLMStoreTest, PhysicalIdLookupByScope) {
  struct Case {
    const char* label;
    int scope;
    HRESULT hr;
    const char* rootType;  // "" when not resolved
    const char* webType;
  };
  const Case kCases[] = {
      {"web and package objects", QorNavAllObjects, S_FALSE, "Product", "Component"},
      {"package objects only", QorNavPackageObjects, S_FALSE, "Product", ""},
      {"web objects only", QorNavWebObjects, S_FALSE, "", "Component"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QOROmxOHMap<QORPLMID_Any, QORPLMID> map;
    QORPLMID_Any root, web, absent;
    root.FromString(QORUnicodeString(kRoot));
    web.FromString(QORUnicodeString(kWeb));
    absent.FromString(QORUnicodeString(kAbsent));
    map.Insert(root, QORPLMID_Null);
    map.Insert(web, QORPLMID_Null);
    map.Insert(absent, QORPLMID_Null);
    EXPECT_HR(c.hr, QORKDRNavPLMServices::GetPLMIDFromPhysicalID(c.scope, map));
    EXPECT_EQ(c.rootType, map.Require(root).Type());
    EXPECT_EQ(*c.rootType ? kRoot : "", map.Require(root).PhysicalId());
    EXPECT_EQ(c.webType, map.Require(web).Type());
    EXPECT_TRUE(map.Require(absent).IsNull());
  }
  QOROmxOHMap<QORPLMID_Any, QORPLMID> map;
  EXPECT_HR(E_INVALIDARG, QORKDRNavPLMServices::GetPLMIDFromPhysicalID(4, map));
}

}  // namespace
