// Opening: OpenRoot with the object in the session or not, and
// OpenImportedPart through a recording open service and the real one.
#include <gtest/gtest.h>

#include "QORIdentificationTestSupport.h"
#include "plm/QORAdpProtectedOpener.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMServices.h"
#include "plm/QORPLMSpaceServices.h"

using namespace QORIdTest;

namespace {

const std::string kOpenIn = "=== QORTyxHelper::OpenRoot === in ===\n";
const std::string kSearch = "=== QORTyxHelper::OpenRoot === Search object in TOS ===\n";
const std::string kFound = "=== QORTyxHelper::OpenRoot === object found in TOS ===\n";
const std::string kLoadIt =
    "=== QORTyxHelper::OpenRoot === object NOT found in TOS => Load it ===\n";
const std::string kOpenOut = "=== QORTyxHelper::OpenRoot === out ===\n";

std::vector<std::string> SessionIds() { return QORSessionIds(); }

std::string PhysicalIdOf(QORBaseUnknown* object) {
  QORIPLMComponent* component = QORCast<QORIPLMComponent>(object);
  QORPLMID plmid;
  if (component) component->GetPLMID(plmid);
  return plmid.PhysicalId();
}

TEST_F(RootTest, OpenRootRefusals) {
  struct Case {
    const char* label;
    const char* path;
    const char* externalId;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"not initialised", "", kRootExtId, {kOpenIn}},
      {"no external identifier", "/packages/p.xml", "", {kOpenIn, kRootIn}},
      {"no identificator", "/packages/p.xml", "ORV-NONE", {kOpenIn, kRootIn}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTyxHelperTestAccess::SetManifest(helper, c.path, c.externalId);
    QOROmbLifeCycleRootsBag bag;
    QORCaptureStdout capture;
    EXPECT_HR(E_FAIL, helper.OpenRoot(bag));
    EXPECT_EQ(c.lines, HelperLines(capture.Take()));
    EXPECT_EQ(0, bag.Size());
  }
  EXPECT_TRUE(SessionIds().empty());
}

TEST_F(RootTest, OpenRootLoadsOnceThenFindsTheObject) {
  QORTyxHelperTestAccess::SetManifest(helper, "/packages/p.xml", kRootExtId);
  QOROmbLifeCycleRootsBag first;
  {
    QORCaptureStdout capture;
    EXPECT_HR(S_OK, helper.OpenRoot(first));
    EXPECT_EQ(std::vector<std::string>({kOpenIn, kRootIn, kSearch, kLoadIt, kOpenOut}),
              HelperLines(capture.Take()));
  }
  ASSERT_EQ(1, first.Size());
  EXPECT_EQ(kRoot, PhysicalIdOf(first.GetRoot(1)));
  // The authoring completion brought what the root aggregates.
  EXPECT_EQ(std::vector<std::string>({kRoot, kInstance, kPart}), SessionIds());

  QOROmbLifeCycleRootsBag second;
  QORCaptureStdout capture;
  EXPECT_HR(S_OK, helper.OpenRoot(second));
  std::string trace = capture.Take();
  EXPECT_EQ(std::vector<std::string>({kOpenIn, kRootIn, kSearch, kFound, kOpenOut}),
            HelperLines(trace));
  // The whole trace, the mapping lookup included, in order.
  const std::string kMappingLines =
      "=== QORTyxMappingAccess::GetMappingElt === IN ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === setting <OrvaneFakeInternalContext> as "
      "Name of QORIDCIMpgEnvironment ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === CreateMappingManager OK try "
      "CreateProviderComponent from <ORV-ASM-0001> ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === CreateProviderComponent OK "
      "<QORDCIMpgProviderComponent> ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === calling LoadMapping ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === Found GetDMTElementFromComponent :-)  "
      "<QORDCIMpgDMTElementImpl> ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === GetM1Component has Found "
      "<QORDCIMpgQ9ComponentImpl> ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === Found QORIDCIMpgQ9Component :-) ===\n"
      "=== QORTyxMappingAccess::GetPLMIdentificator === Found QORIAdpPLMIdentificator !!! :-) "
      "===\n";
  EXPECT_EQ(kOpenIn + kRootIn + kMappingLines + kSearch + kFound + kOpenOut, trace);
  ASSERT_EQ(1, second.Size());
  EXPECT_EQ(first.GetRoot(1), second.GetRoot(1));  // the same object, not loaded twice
  EXPECT_EQ(3u, SessionIds().size());
}

// A session space whose lookup fails; loads go to a real space.
class FailingLookupSpace : public QORImplements<QORIPLMSpace> {
 public:
  FailingLookupSpace() : _real(QORPLMSpaceServices::CreateSessionSpace()) {}
  HRESULT LocateObject(QORIAdpPLMIdentificator*, const QORIID&, void** object) override {
    ++lookups;
    *object = nullptr;
    return E_UNEXPECTED;
  }
  HRESULT LoadObject(const QORPLMID& plmid, int completion, QORIPLMComponent** object) override {
    ++loads;
    return _real->LoadObject(plmid, completion, object);
  }
  HRESULT ListObjects(QORListPtrQORIPLMComponent& objects) override {
    return _real->ListObjects(objects);
  }
  int lookups = 0;
  int loads = 0;

 protected:
  ~FailingLookupSpace() override { _real->Release(); }

 private:
  QORIPLMSpace* _real;
};

TEST_F(RootTest, AFailedSpaceLookupCountsAsNotFound) {
  FailingLookupSpace* space = new FailingLookupSpace();
  QORPLMSpaceServices::SetResolutionSpaceForTests(space);
  QORTyxHelperTestAccess::SetManifest(helper, "/packages/p.xml", kRootExtId);
  QOROmbLifeCycleRootsBag bag;
  QORCaptureStdout capture;
  EXPECT_HR(S_OK, helper.OpenRoot(bag));
  EXPECT_EQ(std::vector<std::string>({kOpenIn, kRootIn, kSearch, kLoadIt, kOpenOut}),
            HelperLines(capture.Take()));
  EXPECT_EQ(1, space->lookups);
  EXPECT_EQ(1, space->loads);
  EXPECT_EQ(1, bag.Size());
  QORPLMSpaceServices::SetResolutionSpaceForTests(nullptr);
  space->Release();
}

TEST_F(RootTest, OpenRootOfAnObjectTheStoreLost) {
  // The mapping points at an object that is gone: the load fails.
  QORPLMStore::Statement off(*db.store, "PRAGMA foreign_keys = OFF");
  off.Run();
  QORPLMStore::Statement gone(*db.store, "DELETE FROM plm_objects WHERE physical_id = ?");
  gone.Bind(1, kRoot);
  ASSERT_HR(S_OK, gone.Run());
  QORTyxHelperTestAccess::SetManifest(helper, "/packages/p.xml", kRootExtId);
  QOROmbLifeCycleRootsBag bag;
  QORCaptureStdout capture;
  // Its mapping element no longer loads, so no identificator comes back.
  EXPECT_HR(E_FAIL, helper.OpenRoot(bag));
  EXPECT_EQ(std::vector<std::string>({kOpenIn, kRootIn}), HelperLines(capture.Take()));
  EXPECT_EQ(0, bag.Size());
}

// An open service that records each call and answers with a chosen result
// and one opened object.
class RecordingOpen : public QORImplements<QORIPLMOpen> {
 public:
  HRESULT CanOpen(QORIAdpPLMIdentificator*) override { return S_OK; }
  HRESULT OpenOne(QORIAdpPLMIdentificator*, QORKDRNavOpenParameters&,
                  QORIPLMComponent*& object) override {
    object = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Open(QORListPtrQORIAdpPLMIdentificator& ids, QORListPtrQORIAdpPLMIdentificator& focus,
               QORKDRNavOpenParameters& parameters, QORListValQORString& messages,
               QORString& lastError, QORListPtrQORBaseUnknown& opened, bool inSession,
               bool interactive) override {
    ++calls;
    mode = parameters.GetModeValue();
    passed.clear();
    for (int i = 1; i <= ids.Size(); ++i) {
      QORPLMID plmid;
      if (ids[i]) {
        ids[i]->GetPLMID(plmid);
        ids[i]->AddRef();  // kept, as a service that holds on to them would
        kept.push_back(ids[i]);
      }
      passed.push_back(plmid.IsNull() ? "null" : plmid.PhysicalId());
    }
    focusSize = focus.Size();
    focusIsFirst = focus.Size() == 1 && focus[1] == ids[1];
    emptyStrings = messages.IsEmpty() && lastError.IsEmpty();
    flags = std::string(inSession ? "true" : "false") + "," + (interactive ? "true" : "false");
    if (answer) opened.Append(answer);
    return result;
  }
  ~RecordingOpen() override {
    for (QORIAdpPLMIdentificator* id : kept) id->Release();
  }

  HRESULT result = S_OK;
  QORBaseUnknown* answer = nullptr;  // borrowed
  int calls = 0;
  unsigned int mode = 0;
  std::vector<std::string> passed;
  std::vector<QORIAdpPLMIdentificator*> kept;
  int focusSize = 0;
  bool focusIsFirst = false;
  bool emptyStrings = false;
  std::string flags;
};

class OpenImportedPartTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    open = new RecordingOpen();
    QORPLMServices::SetOpenServicesForTests(open);
  }
  void TearDown() override {
    QORPLMServices::SetOpenServicesForTests(nullptr);
    open->Release();
  }
  RecordingOpen* open = nullptr;
};

TEST_F(OpenImportedPartTest, WhatReachesTheOpenService) {
  QORPLMObject* answer = new QORPLMObject({kPart, "Component", "Bracket", "", "package"});
  struct Case {
    const char* label;
    std::vector<QORPLMID> plmids;
    int mode;
    HRESULT result;
    bool answers;
    unsigned int modeValue;
    std::vector<std::string> passed;
  };
  const Case kCases[] = {
      {"mode 1", {QORPLMID(kRoot)}, 1, S_OK, false, 0x04204820u, {kRoot}},
      {"mode 2", {QORPLMID(kRoot)}, 2, S_OK, false, 0x00204820u, {kRoot}},
      {"a null PLMID keeps its place",
       {QORPLMID(kRoot), QORPLMID_Null, QORPLMID(kPart)},
       2,
       S_OK,
       false,
       0x00204820u,
       {kRoot, "null", kPart}},
      {"a failed open is returned",
       {QORPLMID(kPart), QORPLMID(kRoot)},
       1,
       E_ABORT,
       true,
       0x04204820u,
       {kPart, kRoot}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORListValQORPLMID plmids;
    for (const QORPLMID& p : c.plmids) plmids.Append(p);
    open->result = c.result;
    open->answer = c.answers ? answer : nullptr;
    QOROmbLifeCycleRootsBag bag;
    QORIPLMComponent_var component;
    EXPECT_HR(c.result, helper.OpenImportedPart(plmids, c.mode, bag, component));
    EXPECT_EQ(c.modeValue, open->mode);
    EXPECT_EQ(c.passed, open->passed);
    EXPECT_EQ(1, open->focusSize);
    EXPECT_TRUE(open->focusIsFirst);
    EXPECT_TRUE(open->emptyStrings);
    EXPECT_EQ("true,false", open->flags);
    // The output is taken from the opened objects, failure or not.
    EXPECT_EQ(c.answers ? static_cast<QORIPLMComponent*>(answer) : nullptr, component.get());
    EXPECT_EQ(0, bag.Size());
  }
  // Every identificator handed over was released after the call: only the
  // service's own references are left.
  for (QORIAdpPLMIdentificator* id : open->kept) EXPECT_EQ(1u, id->RefCount());
  answer->Release();
}

TEST_F(OpenImportedPartTest, RefusedWithoutCallingTheService) {
  struct Case {
    const char* label;
    int count;
    int mode;
  };
  const Case kCases[] = {{"empty list", 0, 1}, {"mode 0", 1, 0}, {"mode 3", 1, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORListValQORPLMID plmids;
    for (int i = 0; i < c.count; ++i) plmids.Append(QORPLMID(kRoot));
    QOROmbLifeCycleRootsBag bag;
    QORIPLMComponent_var component;
    EXPECT_HR(E_INVALIDARG, helper.OpenImportedPart(plmids, c.mode, bag, component));
  }
  EXPECT_EQ(0, open->calls);
}

TEST_F(RootTest, OpenImportedPartWithTheRealService) {
  QORListValQORPLMID plmids;
  plmids.Append(QORPLMID(kRoot));
  QOROmbLifeCycleRootsBag bag;
  QORIPLMComponent_var component;
  // Mode 2 opens the objects alone, mode 1 with what they aggregate.
  EXPECT_HR(S_OK, helper.OpenImportedPart(plmids, 2, bag, component));
  ASSERT_TRUE(component);
  EXPECT_EQ(kRoot, PhysicalIdOf(component));
  EXPECT_EQ(std::vector<std::string>({kRoot}), SessionIds());
  QORIPLMComponent_var again;
  EXPECT_HR(S_OK, helper.OpenImportedPart(plmids, 1, bag, again));
  EXPECT_EQ(component.get(), again.get());
  EXPECT_EQ(std::vector<std::string>({kRoot, kInstance, kPart}), SessionIds());
  EXPECT_EQ(0, bag.Size());

  // An identifier the store does not hold fails; the others are opened.
  QORListValQORPLMID mixed;
  mixed.Append(QORPLMID("C0000000000000000000000000000009"));
  mixed.Append(QORPLMID(kHalf));
  QORIPLMComponent_var first;
  EXPECT_HR(E_FAIL, helper.OpenImportedPart(mixed, 2, bag, first));
  ASSERT_TRUE(first);
  EXPECT_EQ(kHalf, PhysicalIdOf(first));
}

TEST(RootPackage, OpenRootOfARealPackageImport) {
  QORStoreFixture db;
  ASSERT_EQ(0, ImportSamplePackage(db.dir()));
  QORTyxHelper helper;
  QORTyxHelperTestAccess::SetManifest(helper, "/packages/bolt_assembly.kvdx.xml",
                                      "ORV-ASM-BJ-M8-0001");
  QOROmbLifeCycleRootsBag bag;
  EXPECT_HR(S_OK, helper.OpenRoot(bag));
  ASSERT_EQ(1, bag.Size());
  QORIPLMComponent* root = QORCast<QORIPLMComponent>(bag.GetRoot(1));
  ASSERT_NE(nullptr, root);
  QORUnicodeString name;
  root->GetName(name);
  EXPECT_EQ("Bolted joint M8", name.ToUTF8());
  // The root, its three instances, their three references and the three
  // representations of those.
  EXPECT_EQ(10u, SessionIds().size());
}

}  // namespace
