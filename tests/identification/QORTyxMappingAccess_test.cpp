// QORTyxMappingAccess against the store's mapping tables: each path of the
// lookup with its exact trace lines, the object-built access, and the
// references it gives back.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "QORIdentificationTestSupport.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMSpaceServices.h"

using namespace QORIdTest;

namespace {

const std::string kIn = "=== QORTyxMappingAccess::GetMappingElt === IN ===\n";
const std::string kSetName =
    "=== QORTyxMappingAccess::GetPLMIdentificator === setting <OrvaneFakeInternalContext> as "
    "Name of QORIDCIMpgEnvironment ===\n";
std::string ManagerOk(const std::string& id) {
  return "=== QORTyxMappingAccess::GetPLMIdentificator === CreateMappingManager OK try "
         "CreateProviderComponent from <" +
         id + "> ===\n";
}
const std::string kNoComponent =
    "=== QORTyxMappingAccess::GetPLMIdentificator === FAILED to "
    "CreateComponentFromExposedIdentifier :-( ===\n";
const std::string kComponentOk =
    "=== QORTyxMappingAccess::GetPLMIdentificator === CreateProviderComponent OK "
    "<QORDCIMpgProviderComponent> ===\n";
const std::string kLoad =
    "=== QORTyxMappingAccess::GetPLMIdentificator === calling LoadMapping ===\n";
const std::string kNoElement =
    "=== QORTyxMappingAccess::GetPLMIdentificator === FAILED to GetDMTElementFromComponent  ===\n";
const std::string kElementFound =
    "=== QORTyxMappingAccess::GetPLMIdentificator === Found GetDMTElementFromComponent :-)  "
    "<QORDCIMpgDMTElementImpl> ===\n";
const std::string kNotLoaded =
    "=== QORTyxMappingAccess::GetPLMIdentificator === could not correctly Load Mapping data from "
    "persistency :-(  ===\n";
const std::string kM1Found =
    "=== QORTyxMappingAccess::GetPLMIdentificator === GetM1Component has Found "
    "<QORDCIMpgQ9ComponentImpl> ===\n";
const std::string kQ9Found =
    "=== QORTyxMappingAccess::GetPLMIdentificator === Found QORIDCIMpgQ9Component :-) ===\n";
const std::string kIdentificatorFound =
    "=== QORTyxMappingAccess::GetPLMIdentificator === Found QORIAdpPLMIdentificator !!! :-) ===\n";

std::string UpToElement(const std::string& id) {
  return kIn + kSetName + ManagerOk(id) + kComponentOk + kLoad;
}

class MappingAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSmallPackage(db); }
  QORStoreFixture db;
  QORRecordingMapping mapping;
};

TEST_F(MappingAccessTest, GetMappingEltPaths) {
  enum Source { kText, kNullObject, kNotAComponent };
  struct Case {
    const char* label;
    Source source;
    const char* text;
    HRESULT failEnvironment, failManager, failProvider;
    HRESULT hr;
    bool element;
    std::string trace;
  };
  const Case kCases[] = {
      {"no text and no object", kNullObject, "", S_OK, S_OK, S_OK, E_FAIL, false, kIn},
      {"no environment", kText, kRootExtId, E_OUTOFMEMORY, S_OK, S_OK, E_OUTOFMEMORY, false, kIn},
      {"no manager", kText, kRootExtId, S_OK, E_ACCESSDENIED, S_OK, E_ACCESSDENIED, false,
       kIn + kSetName},
      {"provider component refused", kText, kRootExtId, S_OK, S_OK, E_ABORT, E_ABORT, false,
       kIn + kSetName + ManagerOk(kRootExtId) + kNoComponent},
      // The running result is then the manager's.
      {"object that is no PLM component", kNotAComponent, "", S_OK, S_OK, S_OK, S_OK, false,
       kIn + kSetName + ManagerOk("") + kNoComponent},
      {"no mapping row", kText, "ORV-NONE", S_OK, S_OK, S_OK, QOR_E_MPG_NOT_MAPPED, false,
       UpToElement("ORV-NONE") + kNoElement},
      {"row not complete", kText, kHalfExtId, S_OK, S_OK, S_OK, E_FAIL, false,
       UpToElement(kHalfExtId) + kElementFound + kNotLoaded},
      {"complete row", kText, kRootExtId, S_OK, S_OK, S_OK, S_OK, true,
       UpToElement(kRootExtId) + kElementFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    mapping.failEnvironment = c.failEnvironment;
    mapping.failManager = c.failManager;
    mapping.failProvider = c.failProvider;
    QORIAdpPLMIdentificator* notAComponent = nullptr;
    QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(kRoot), notAComponent);
    {
      QORTyxMappingAccess byText{QORUnicodeString(c.text)};
      QORTyxMappingAccess byObject(c.source == kNotAComponent ? notAComponent : nullptr);
      QORTyxMappingAccess& access = c.source == kText ? byText : byObject;
      QORIDCIMpgDMTElement_var element;
      QORCaptureStdout capture;
      HRESULT hr = QORTyxMappingAccessTestAccess::GetMappingElt(access, element);
      EXPECT_EQ(c.trace, capture.Take());
      EXPECT_HR(c.hr, hr);
      EXPECT_EQ(c.element, static_cast<bool>(element));
    }
    EXPECT_EQ(1u, notAComponent->RefCount());  // the access gave its reference back
    notAComponent->Release();
  }
  // Every environment was released by the lookup that created it.
  for (const auto& environment : mapping.environments) EXPECT_EQ(1u, environment->RefCount());
}

TEST_F(MappingAccessTest, IdentificatorOfACompleteMapping) {
  QORTyxMappingAccess access{QORUnicodeString(kRootExtId)};
  QORIAdpPLMIdentificator* identificator = nullptr;
  QORCaptureStdout capture;
  HRESULT hr = access.GetPLMIdentificator(identificator);
  EXPECT_EQ(UpToElement(kRootExtId) + kElementFound + kM1Found + kQ9Found + kIdentificatorFound,
            capture.Take());
  ASSERT_HR(S_OK, hr);
  ASSERT_NE(nullptr, identificator);
  EXPECT_EQ(1u, identificator->RefCount());
  QORPLMID plmid;
  identificator->GetPLMID(plmid);
  EXPECT_EQ(kRoot, plmid.PhysicalId());
  EXPECT_EQ("Product", plmid.Type());
  identificator->Release();
  EXPECT_EQ(
      std::vector<std::string>({"CreateMappingEnvironment 0 2", "CreateMappingManager",
                                std::string("CreateProviderComponent ") + kRootExtId + " KVDXXML"}),
      mapping.calls);
}

TEST_F(MappingAccessTest, IdentificatorRefusals) {
  struct Case {
    const char* label;
    const char* text;
    bool outputSet;
    HRESULT hr;
    std::string trace;
    bool mappingCalled;
    std::string reason;  // what GetLastFailureReason gives
  };
  const Case kCases[] = {
      {"output already set", kRootExtId, true, E_INVALIDARG, "", false,
       "GetPLMIdentificator was given an identificator already set"},
      {"empty text", "", false, E_INVALIDARG, "", false,
       "GetPLMIdentificator needs an external identifier to look up"},
      {"no mapping row", "ORV-NONE", false, E_INVALIDARG, UpToElement("ORV-NONE") + kNoElement,
       true,
       "no object is mapped to the external identifier 'ORV-NONE': no package that holds it has "
       "been imported into this store"},
      {"data not loaded", kHalfExtId, false, E_INVALIDARG,
       UpToElement(kHalfExtId) + kElementFound + kNotLoaded, true,
       std::string("the mapping of the external identifier '") + kHalfExtId +
           "' is not complete in the store (a package import that did not finish?)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    mapping.calls.clear();
    QORIAdpPLMIdentificator* earlier = nullptr;
    if (c.outputSet) QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(kPart), earlier);
    QORIAdpPLMIdentificator* identificator = earlier;
    QORTyxMappingAccess access{QORUnicodeString(c.text)};
    QORCaptureStdout capture;
    EXPECT_HR(c.hr, access.GetPLMIdentificator(identificator));
    EXPECT_EQ(c.trace, capture.Take());
    EXPECT_EQ(earlier, identificator);
    EXPECT_EQ(c.mappingCalled, !mapping.calls.empty());
    QORUnicodeString reason;
    EXPECT_HR(S_OK, QORTyxHelper::GetLastFailureReason(reason));
    EXPECT_EQ(c.reason, reason.ToUTF8());
    if (earlier) {
      EXPECT_EQ(1u, earlier->RefCount());
      earlier->Release();
    }
  }
}

TEST_F(MappingAccessTest, ObjectBuiltAccess) {
  QORIPLMSpace* space = nullptr;
  QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                          QORPLMSpaceServices::QorDuvra);
  QORIPLMComponent* object = nullptr;
  ASSERT_HR(S_OK, space->LoadObject(QORPLMID(kRoot), QorCompleteNone, &object));
  space->Release();
  ULONG before = object->RefCount();
  {
    QORTyxMappingAccess access(object);
    EXPECT_EQ(before + 1, object->RefCount());
    // The identificator needs an external identifier: no mapping call.
    QORIAdpPLMIdentificator* identificator = nullptr;
    EXPECT_HR(E_INVALIDARG, access.GetPLMIdentificator(identificator));
    EXPECT_TRUE(mapping.calls.empty());

    // The external side, read through the object's Q9 component.
    QORUnicodeString externalId;
    QORCaptureStdout capture;
    EXPECT_HR(E_NOTIMPL, access.GetExternalID(externalId));
    std::string trace = capture.Take();
    EXPECT_EQ("=== QORTyxMappingAccess::GetExternalID === NYI :-( ===\n" + kIn + kSetName +
                  ManagerOk("") +
                  "=== QORTyxMappingAccess::GetPLMIdentificator === CreateProviderComponent OK "
                  "<QORDCIMpgQ9ComponentImpl> ===\n" +
                  kLoad + kElementFound,
              trace);
    EXPECT_EQ("4F52562D41534D2D30303031", externalId.ToUTF8());  // "ORV-ASM-0001"
    EXPECT_EQ(std::string("CreateQ9Component ") + kRoot, mapping.calls.back());
  }
  EXPECT_EQ(before, object->RefCount());
  object->Release();
}

TEST_F(MappingAccessTest, ExternalIdFromTextIsNotImplementedButFilled) {
  QORTyxMappingAccess access{QORUnicodeString(kRootExtId)};
  QORUnicodeString externalId;
  EXPECT_HR(E_NOTIMPL, access.GetExternalID(externalId));
  EXPECT_EQ("4F52562D41534D2D30303031", externalId.ToUTF8());
  QORUnicodeString reason;
  EXPECT_HR(S_OK, QORTyxHelper::GetLastFailureReason(reason));
  EXPECT_EQ(
      "QORTyxMappingAccess::GetExternalID is not implemented (it may still give the mapped "
      "identifier in hexadecimal)",
      reason.ToUTF8());
  QORTyxMappingAccess unmapped{QORUnicodeString("ORV-NONE")};
  QORUnicodeString none;
  EXPECT_HR(E_NOTIMPL, unmapped.GetExternalID(none));
  EXPECT_TRUE(none.IsEmpty());
}

TEST_F(MappingAccessTest, RepeatedLookupsUseTheirOwnNamedEnvironments) {
  QORTyxMappingAccess access{QORUnicodeString(kRootExtId)};
  for (int i = 0; i < 2; ++i) {
    QORIAdpPLMIdentificator* identificator = nullptr;
    EXPECT_HR(S_OK, access.GetPLMIdentificator(identificator));
    ASSERT_NE(nullptr, identificator);
    identificator->Release();
  }
  ASSERT_EQ(2u, mapping.environments.size());
  EXPECT_NE(mapping.environments[0].get(), mapping.environments[1].get());
  for (const auto& environment : mapping.environments) {
    QORUnicodeString name;
    environment->GetName(name);
    EXPECT_EQ("OrvaneFakeInternalContext", name.ToUTF8());
    EXPECT_EQ(1u, environment->RefCount());
  }
}

// An element whose PLM side is not a Q9 component.
class ProviderSidedElement : public QORImplements<QORIDCIMpgDMTElement> {
 public:
  HRESULT GetM1Component(QORIDCIMpgComponent*& component) override {
    static const std::string kId = "ORV-OTHER";
    QORBinary id;
    id.Append(kId.data(), kId.size());
    return QORDCIMpgServices::StoreBackend().CreateProviderComponent(id, "KVDXXML", component);
  }
  HRESULT GetM2Component(QORIDCIMpgComponent_var&) override { return E_FAIL; }
  HRESULT IsLoadedFromPersistency(bool& loaded) override {
    loaded = true;
    return S_OK;
  }
};

class ProviderSidedManager : public QORImplements<QORIDCIMpgManager> {
 public:
  HRESULT AddComponents(QORListValQORIDCIMpgComponent_var&) override { return S_OK; }
  HRESULT LoadMapping() override { return S_OK; }
  HRESULT SolveMapping() override { return S_OK; }
  HRESULT GetDMTElementFromComponent(QORIDCIMpgComponent*, QORIDCIMpgDMTElement*& e) override {
    e = new ProviderSidedElement();
    return S_OK;
  }
  HRESULT EndMapping() override { return S_OK; }
};

class ProviderSidedMapping : public QORRecordingMapping {
 public:
  HRESULT CreateMappingManager(QORIDCIMpgEnvironment_var&, QORIDCIMpgManager*& manager) override {
    manager = new ProviderSidedManager();
    return S_OK;
  }
};

TEST(MappingAccessDoubles, SuccessWithoutIdentificatorWhenM1IsNoQ9Component) {
  QORStoreFixture db;
  ProviderSidedMapping mapping;
  QORTyxMappingAccess access{QORUnicodeString(kRootExtId)};
  QORIAdpPLMIdentificator* identificator = nullptr;
  QORCaptureStdout capture;
  EXPECT_HR(S_OK, access.GetPLMIdentificator(identificator));
  std::vector<std::string> lines = QORTraceLines(capture.Take());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      "=== QORTyxMappingAccess::GetPLMIdentificator === FAILED to QORIDCIMpgQ9Component "
      ":-(  ===",
      lines.back());
  EXPECT_EQ(nullptr, identificator);
}

// ---- References given back ---------------------------------------------------

// What a lookup gives back, in order: each object of the doubles below notes
// when its last reference goes, and the manager notes the mapping's end.
typedef std::vector<std::string> Events;

template <class Interface>
class Noted : public QORImplements<Interface> {
 public:
  Noted(Events& events, const char* name) : _events(events), _name(name) {}
  ~Noted() override { _events.push_back(std::string(_name) + " released"); }

 protected:
  Events& _events;
  const char* _name;
};

class NotedEnvironment : public Noted<QORIDCIMpgEnvironment> {
 public:
  using Noted::Noted;
  HRESULT SetName(const QORUnicodeString&) override { return S_OK; }
  HRESULT GetName(QORUnicodeString&) override { return S_OK; }
};

class NotedQ9Component : public Noted<QORIDCIMpgQ9Component> {
 public:
  using Noted::Noted;
  HRESULT GetComponentType(QORString& type) override {
    type = "Q9";
    return S_OK;
  }
  HRESULT GetIdentifier(QORBinary&) override { return S_OK; }
  HRESULT GetPLMID(QORPLMID& plmid) override {
    plmid = QORPLMID(kRoot, "Product");
    return S_OK;
  }
};

class NotedElement : public Noted<QORIDCIMpgDMTElement> {
 public:
  NotedElement(Events& events, bool loaded) : Noted(events, "element"), _loaded(loaded) {}
  HRESULT GetM1Component(QORIDCIMpgComponent*& component) override {
    component = new NotedQ9Component(_events, "M1 component");
    return S_OK;
  }
  HRESULT GetM2Component(QORIDCIMpgComponent_var&) override { return E_FAIL; }
  HRESULT IsLoadedFromPersistency(bool& loaded) override {
    loaded = _loaded;
    return S_OK;
  }

 private:
  bool _loaded;
};

// The element that the manager gives for the component.
enum NotedElementKind { kGivesNoElement, kGivesUnloadedElement, kGivesLoadedElement };

class NotedManager : public Noted<QORIDCIMpgManager> {
 public:
  NotedManager(Events& events, NotedElementKind element)
      : Noted(events, "manager"), _element(element) {}
  HRESULT AddComponents(QORListValQORIDCIMpgComponent_var&) override { return S_OK; }
  HRESULT LoadMapping() override { return S_OK; }
  HRESULT SolveMapping() override { return S_OK; }
  HRESULT GetDMTElementFromComponent(QORIDCIMpgComponent*, QORIDCIMpgDMTElement*& e) override {
    if (_element == kGivesNoElement) return QOR_E_MPG_NOT_MAPPED;
    e = new NotedElement(_events, _element == kGivesLoadedElement);
    return S_OK;
  }
  HRESULT EndMapping() override {
    _events.push_back("EndMapping");
    return S_OK;
  }

 private:
  NotedElementKind _element;
};

class NotedMapping : public QORDCIMpgServicesBackend {
 public:
  NotedMapping() : _old(QORDCIMpgServices::SetBackendForTests(this)) {}
  ~NotedMapping() override { QORDCIMpgServices::SetBackendForTests(_old); }

  HRESULT CreateMappingEnvironment(QORDCIMpgMappingClient, QORDCIMpgMappingMaster,
                                   QORIDCIMpgEnvironment*& environment) override {
    environment = new NotedEnvironment(events, "environment");
    return S_OK;
  }
  HRESULT CreateMappingManager(QORIDCIMpgEnvironment_var&, QORIDCIMpgManager*& manager) override {
    if (!giveManager) return E_ACCESSDENIED;
    manager = new NotedManager(events, element);
    return S_OK;
  }
  HRESULT CreateProviderComponent(const QORBinary&, const QORString&,
                                  QORIDCIMpgComponent*& component) override {
    if (!giveComponent) return E_ABORT;
    component = new NotedQ9Component(events, "component");
    return S_OK;
  }
  HRESULT CreateQ9Component(const QORPLMID&, QORIDCIMpgComponent*& component) override {
    component = new NotedQ9Component(events, "component");
    return S_OK;
  }

  bool giveManager = true;
  bool giveComponent = true;
  NotedElementKind element = kGivesLoadedElement;
  Events events;

 private:
  QORDCIMpgServicesBackend* _old;
};

class NotedIdentificator : public Noted<QORIAdpPLMIdentificator> {
 public:
  using Noted::Noted;
  HRESULT GetPLMID(QORPLMID& plmid) override {
    plmid = QORPLMID(kRoot, "Product");
    return S_OK;
  }
};

// A PLM object that hands out a noted identificator.
class NotedPLMObject : public Noted<QORIPLMComponent> {
 public:
  using Noted::Noted;
  HRESULT GetAdpIdentificator(QORIAdpPLMIdentificator*& identificator) override {
    identificator = new NotedIdentificator(_events, "identificator");
    return S_OK;
  }
  HRESULT GetPLMID(QORPLMID&) override { return E_NOTIMPL; }
  HRESULT GetType(QORUnicodeString&) override { return E_NOTIMPL; }
  HRESULT GetName(QORUnicodeString&) override { return E_NOTIMPL; }
};

// Every object that the mapping services hand a lookup is released once, the
// element's before the mapping ends, then the component, the manager and the
// environment; an element given to the caller stays the caller's.
TEST(MappingAccessDoubles, EachLookupGivesBackWhatItWasHandedInOrder) {
  const Events kEnd = {"EndMapping", "component released", "manager released",
                       "environment released"};
  auto then = [](Events first, const Events& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  struct Case {
    const char* label;
    bool byObject, giveManager, giveComponent;
    NotedElementKind element;
    Events events;  // once GetMappingElt has returned
  };
  const Case kCases[] = {
      {"no manager", false, false, true, kGivesLoadedElement, {"environment released"}},
      {"no component", false, true, false, kGivesLoadedElement,
       {"EndMapping", "manager released", "environment released"}},
      {"no element", false, true, true, kGivesNoElement, kEnd},
      {"element not loaded", false, true, true, kGivesUnloadedElement,
       then({"element released"}, kEnd)},
      {"element loaded", false, true, true, kGivesLoadedElement, kEnd},
      {"from a PLM object", true, true, true, kGivesLoadedElement,
       then({"identificator released"}, kEnd)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    NotedMapping mapping;
    mapping.giveManager = c.giveManager;
    mapping.giveComponent = c.giveComponent;
    mapping.element = c.element;
    QORIPLMComponent* object = new NotedPLMObject(mapping.events, "PLM object");
    {
      QORTyxMappingAccess byText{QORUnicodeString(kRootExtId)};
      QORTyxMappingAccess byObject(object);
      QORIDCIMpgDMTElement_var element;
      QORCaptureStdout capture;
      QORTyxMappingAccessTestAccess::GetMappingElt(c.byObject ? byObject : byText, element);
      EXPECT_EQ(c.events, mapping.events);
      EXPECT_EQ(c.element == kGivesLoadedElement && c.giveComponent && c.giveManager,
                static_cast<bool>(element));
      if (element) {
        EXPECT_EQ(1u, element->RefCount());
      }
    }
    object->Release();
    EXPECT_EQ("PLM object released", mapping.events.back());
  }
}

TEST(MappingAccessDoubles, TheIdentificatorsLookupGivesBackTheElementAndItsComponent) {
  NotedMapping mapping;
  QORTyxMappingAccess access{QORUnicodeString(kRootExtId)};
  QORIAdpPLMIdentificator* identificator = nullptr;
  QORCaptureStdout capture;
  EXPECT_HR(S_OK, access.GetPLMIdentificator(identificator));
  EXPECT_EQ(Events({"EndMapping", "component released", "manager released",
                    "environment released", "M1 component released", "element released"}),
            mapping.events);
  ASSERT_NE(nullptr, identificator);
  EXPECT_EQ(1u, identificator->RefCount());
  identificator->Release();
}

// Lookups may run on several threads; the first ones of the process share
// the environment name as it is made (a race that ThreadSanitizer reports).
TEST(MappingAccessThreads, FirstLookupsOnTwoThreadsAtOnce) {
  QORStoreFixture db;
  AddSmallPackage(db);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto lookup = [start]() {
    start.wait();
    QORTyxMappingAccess access{QORUnicodeString(kRootExtId)};
    QORIAdpPLMIdentificator* identificator = nullptr;
    HRESULT hr = access.GetPLMIdentificator(identificator);
    if (identificator) identificator->Release();
    return SUCCEEDED(hr) && identificator;
  };
  std::future<bool> first = std::async(std::launch::async, lookup);
  std::future<bool> second = std::async(std::launch::async, lookup);
  go.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST(MappingAccessPackage, RootOfARealPackageImport) {
  QORStoreFixture db;
  ASSERT_EQ(0, ImportSamplePackage(db.dir()));
  struct Case {
    const char* label;
    const char* externalId;
    const char* type;
  };
  const Case kCases[] = {
      {"package root", "ORV-ASM-BJ-M8-0001", "Product"},
      {"component", "ORV-PRT-ISO4017-M8X40", "Component"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTyxMappingAccess access{QORUnicodeString(c.externalId)};
    QORIAdpPLMIdentificator* identificator = nullptr;
    QORCaptureStdout capture;
    HRESULT hr = access.GetPLMIdentificator(identificator);
    EXPECT_EQ(UpToElement(c.externalId) + kElementFound + kM1Found + kQ9Found + kIdentificatorFound,
              capture.Take());
    ASSERT_HR(S_OK, hr);
    ASSERT_NE(nullptr, identificator);
    QORPLMID plmid;
    identificator->GetPLMID(plmid);
    EXPECT_EQ(c.type, plmid.Type());
    EXPECT_EQ(32u, plmid.PhysicalId().size());
    identificator->Release();
  }
}

}  // namespace
