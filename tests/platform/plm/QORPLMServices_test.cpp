// PLM identifiers, the session space, the protected opener, the open
// services and the physical-identifier lookup, against a real store.
#include <gtest/gtest.h>

#include <cstring>

#include "QORStoreFixture.h"
#include "QORTestSupport.h"
#include "navigation/QORKDRNavPLMServices.h"
#include "plm/QORAdpProtectedOpener.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QOROmx.h"
#include "plm/QORPLMID.h"
#include "plm/QORPLMServices.h"
#include "plm/QORPLMSpaceServices.h"

namespace {

const char* const kRoot = "A0000000000000000000000000000001";
const char* const kPart = "A0000000000000000000000000000002";
const char* const kShape = "A0000000000000000000000000000003";
const char* const kWeb = "B0000000000000000000000000000001";
const char* const kAbsent = "C0000000000000000000000000000009";

// root --instance--> part --reference--> shape --instance--> root (a cycle),
// and one web object.
class PLMStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.AddObject(kRoot, "Product", "Assembly");
    db.AddObject(kPart, "Component", "Bracket");
    db.AddObject(kShape, "Representation", "Bracket shape");
    db.AddObject(kWeb, "Component", "Supplier part", "web");
    db.AddLink(kRoot, kPart, "instance", 1);
    db.AddLink(kPart, kShape, "reference", 1);
    db.AddLink(kShape, kRoot, "instance", 1);
  }

  static QORIPLMSpace* Space() {
    QORIPLMSpace* space = nullptr;
    EXPECT_HR(S_OK, QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                                            QORPLMSpaceServices::QorDuvra));
    return space;
  }

  static std::vector<std::string> SessionIds() { return QORSessionIds(); }

  static QORIAdpPLMIdentificator* Identificator(const char* id) {
    QORIAdpPLMIdentificator* identificator = nullptr;
    EXPECT_HR(S_OK, QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(id), identificator));
    return identificator;
  }

  QORStoreFixture db;
};

TEST(PLMIDText, FromStringAndToString) {
  struct Case {
    const char* label;
    const char* text;
    HRESULT hr;
    const char* printed;
  };
  const Case kCases[] = {
      {"upper-case digits print as given", "0123456789ABCDEF0123456789ABCDEF", S_OK,
       "0123456789ABCDEF0123456789ABCDEF"},
      {"lower-case digits parse but print in upper case", "0123456789abcdef0123456789abcdef", S_OK,
       "0123456789ABCDEF0123456789ABCDEF"},
      {"too short", "0123456789ABCDEF0123456789ABCDE", E_INVALIDARG, ""},
      {"too long", "0123456789ABCDEF0123456789ABCDEF0", E_INVALIDARG, ""},
      {"not hexadecimal", "0123456789ABCDEF0123456789ABCDEG", E_INVALIDARG, ""},
      {"blank around", " 0123456789ABCDEF0123456789ABCDE", E_INVALIDARG, ""},
      {"empty", "", E_INVALIDARG, ""},
      {"all zero parses to the null identifier", "00000000000000000000000000000000", S_OK, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORPLMID_Any any;
    EXPECT_HR(c.hr, any.FromString(QORUnicodeString(c.text)));
    EXPECT_EQ(c.printed, any.ToString().ToUTF8());
    EXPECT_EQ(std::string(c.printed).empty(), any.IsNull());
  }
  // A failed parse clears what an earlier one left.
  QORPLMID_Any any;
  any.FromString(QORUnicodeString(kRoot));
  any.FromString(QORUnicodeString("nonsense"));
  EXPECT_TRUE(any.IsNull());

  EXPECT_EQ("QORPLMID_Null", QORPLMID_Null.ToString().ToUTF8());
  EXPECT_EQ(kRoot, QORPLMID(kRoot, "Product").ToString().ToUTF8());
  EXPECT_EQ(QORPLMID(kRoot, "Product"), QORPLMID(kRoot));
}

TEST(PLMIDText, IdentificatorCarriesItsPLMID) {
  QORIAdpPLMIdentificator* identificator = nullptr;
  EXPECT_HR(E_INVALIDARG, QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID_Null, identificator));
  EXPECT_EQ(nullptr, identificator);
  ASSERT_HR(S_OK,
            QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(kRoot, "Product"), identificator));
  EXPECT_EQ(1u, identificator->RefCount());
  QORPLMID plmid;
  EXPECT_HR(S_OK, QORPLMID::GetPLMIDFromAdpIdentificator(identificator, plmid));
  EXPECT_EQ(kRoot, plmid.PhysicalId());
  EXPECT_EQ("Product", plmid.Type());
  EXPECT_STREQ("QORAdpPLMIdentificator", identificator->GetImpl(0)->IsA());
  identificator->Release();
  EXPECT_HR(E_INVALIDARG, QORPLMID::GetPLMIDFromAdpIdentificator(nullptr, plmid));
}

TEST(PLMIDText, BinaryToHex) {
  const unsigned char bytes[] = {0x00, 0x1f, 0xA0, 0xff};
  QORBinary binary;
  binary.Resize(sizeof bytes);
  memcpy(binary.GetData(), bytes, sizeof bytes);
  EXPECT_EQ("001FA0FF", QOROmx::BinaryToHex(binary, 0).ToUTF8());
  EXPECT_EQ("001fa0ff", QOROmx::BinaryToHex(binary, 1).ToUTF8());
  EXPECT_EQ("", QOROmx::BinaryToHex(QORBinary(), 0).ToUTF8());
}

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
