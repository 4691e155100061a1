// The mapping tables over a real store: provider and Q9 lookups, the load
// state, the environment's name, and calls out of order.
#include <gtest/gtest.h>

#include "../plm/QORStoreFixture.h"
#include "QORTestSupport.h"
#include "mapping/QORDCIMpgServices.h"

namespace {

const char* const kRoot = "A0000000000000000000000000000001";
const char* const kOther = "A0000000000000000000000000000002";

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.AddObject(kRoot, "Product", "Assembly");
    db.AddObject(kOther, "Component", "Bracket");
    db.AddMapping("PKG-ROOT", kRoot, true);
    db.AddMapping("PKG-HALF", kOther, false);
    db.AddMapping("PKG-ELSEWHERE", kOther, true, "AnotherContext");
  }

  // Resolves one component in an environment named "environment"; gives
  // the element (or null) and the lookup's result.
  static HRESULT Resolve(const char* environment, QORIDCIMpgComponent* component,
                         QORIDCIMpgDMTElement_var& element) {
    QORIDCIMpgEnvironment* env = nullptr;
    EXPECT_HR(S_OK, QORDCIMpgServices::CreateMappingEnvironment(0, 2, env));
    env->SetName(QORUnicodeString(environment));
    QORIDCIMpgEnvironment_var envVar(env);
    env->Release();
    QORIDCIMpgManager* manager = nullptr;
    EXPECT_HR(S_OK, QORDCIMpgServices::CreateMappingManager(envVar, manager));
    QORListValQORIDCIMpgComponent_var components;
    components.Append(QORIDCIMpgComponent_var(component));
    EXPECT_HR(S_OK, manager->AddComponents(components));
    EXPECT_HR(S_OK, manager->LoadMapping());
    EXPECT_HR(S_OK, manager->SolveMapping());
    QORIDCIMpgDMTElement* found = nullptr;
    HRESULT hr = manager->GetDMTElementFromComponent(component, found);
    element = found;
    if (found) found->Release();
    manager->EndMapping();
    manager->Release();
    return hr;
  }

  static QORIDCIMpgComponent* Provider(const std::string& externalId) {
    QORIDCIMpgComponent* component = nullptr;
    EXPECT_HR(S_OK, QORDCIMpgServices::CreateProviderComponent(
                        QORBinary(externalId.data(), externalId.size()), "KVDXXML", component));
    return component;
  }

  QORStoreFixture db;
};

TEST_F(MappingTest, ProviderLookups) {
  struct Case {
    const char* label;
    const char* externalId;
    const char* environment;
    HRESULT hr;
    bool loaded;
    const char* physicalId;
  };
  const Case kCases[] = {
      {"complete row", "PKG-ROOT", "OrvaneFakeInternalContext", S_OK, true, kRoot},
      {"incomplete row", "PKG-HALF", "OrvaneFakeInternalContext", S_OK, false, kOther},
      {"row of another environment", "PKG-ELSEWHERE", "OrvaneFakeInternalContext",
       QOR_E_MPG_NOT_MAPPED, false, ""},
      {"no row", "PKG-NONE", "OrvaneFakeInternalContext", QOR_E_MPG_NOT_MAPPED, false, ""},
      {"unnamed environment", "PKG-ROOT", "", QOR_E_MPG_NOT_MAPPED, false, ""},
      {"identifier with a quote", "PKG-ROOT' OR '1'='1", "OrvaneFakeInternalContext",
       QOR_E_MPG_NOT_MAPPED, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORIDCIMpgComponent* component = Provider(c.externalId);
    QORIDCIMpgDMTElement_var element;
    EXPECT_HR(c.hr, Resolve(c.environment, component, element));
    component->Release();
    if (FAILED(c.hr)) {
      EXPECT_FALSE(element);
      continue;
    }
    ASSERT_TRUE(element);
    bool loaded = !c.loaded;
    element->IsLoadedFromPersistency(loaded);
    EXPECT_EQ(c.loaded, loaded);
    QORIDCIMpgComponent* m1 = nullptr;
    ASSERT_HR(S_OK, element->GetM1Component(m1));
    QORIDCIMpgQ9Component_var q9(QORCast<QORIDCIMpgQ9Component>(m1));
    m1->Release();
    ASSERT_TRUE(q9);
    QORPLMID plmid;
    q9->GetPLMID(plmid);
    EXPECT_EQ(c.physicalId, plmid.PhysicalId());
    QORIDCIMpgComponent_var m2;
    ASSERT_HR(S_OK, element->GetM2Component(m2));
    QORBinary bytes;
    m2->GetIdentifier(bytes);
    EXPECT_EQ(c.externalId,
              std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize()));
  }
}

TEST_F(MappingTest, Q9ComponentFindsTheExternalSide) {
  QORIDCIMpgComponent* component = nullptr;
  ASSERT_HR(S_OK, QORDCIMpgServices::CreateQ9Component(QORPLMID(kRoot), component));
  QORIDCIMpgDMTElement_var element;
  EXPECT_HR(S_OK, Resolve("OrvaneFakeInternalContext", component, element));
  component->Release();
  ASSERT_TRUE(element);
  QORIDCIMpgComponent_var m2;
  element->GetM2Component(m2);
  QORBinary bytes;
  m2->GetIdentifier(bytes);
  EXPECT_EQ("PKG-ROOT",
            std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize()));
}

TEST_F(MappingTest, RefusedArgumentsAndOrder) {
  QORIDCIMpgEnvironment* env = nullptr;
  EXPECT_HR(E_INVALIDARG, QORDCIMpgServices::CreateMappingEnvironment(1, 2, env));
  EXPECT_EQ(nullptr, env);
  QORIDCIMpgComponent* component = nullptr;
  EXPECT_HR(E_INVALIDARG,
            QORDCIMpgServices::CreateProviderComponent(QORBinary(), "KVDXXML", component));
  EXPECT_HR(E_INVALIDARG, QORDCIMpgServices::CreateQ9Component(QORPLMID_Null, component));
  EXPECT_EQ(nullptr, component);
  QORIDCIMpgEnvironment_var none;
  QORIDCIMpgManager* manager = nullptr;
  EXPECT_HR(E_INVALIDARG, QORDCIMpgServices::CreateMappingManager(none, manager));

  ASSERT_HR(S_OK, QORDCIMpgServices::CreateMappingEnvironment(0, 2, env));
  QORIDCIMpgEnvironment_var envVar(env);
  env->Release();
  ASSERT_HR(S_OK, QORDCIMpgServices::CreateMappingManager(envVar, manager));
  component = Provider("PKG-ROOT");
  QORIDCIMpgDMTElement* element = nullptr;
  EXPECT_HR(QOR_E_MPG_NOT_LOADED, manager->GetDMTElementFromComponent(component, element));
  EXPECT_HR(QOR_E_MPG_NOT_LOADED, manager->SolveMapping());
  EXPECT_HR(S_FALSE, manager->LoadMapping());  // no components
  component->Release();
  manager->Release();
}

}  // namespace
