// No exception crosses an exported operation: each gives a failure code
// instead, E_OUTOFMEMORY when memory ran out.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxMappingAccess.h"
#include "mapping/QORDCIMpgServices.h"
#include "plm/QORAdpPLMIdentificator.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMID.h"
#include "system/QORFailureReasons.h"

namespace {

// Every exported operation of the helper begins by forgetting the thread's
// failure reasons: a keeper that throws there reaches each of them. What the
// boundary records goes to the real keeper.
class ThrowingReasons : public QORFailureReasonsBackend {
 public:
  explicit ThrowingReasons(std::function<void()> raise)
      : _raise(std::move(raise)), _old(QORFailureReasons::SetBackendForTests(this)) {}
  ~ThrowingReasons() override { QORFailureReasons::SetBackendForTests(_old); }
  void Record(const QORFailureReason& reason) override {
    QORFailureReasons::ThreadBackend().Record(reason);
  }
  bool GetLast(QORFailureService service, QORFailureReason& reason) override {
    return QORFailureReasons::ThreadBackend().GetLast(service, reason);
  }
  bool GetFirst(QORFailureReason&) override {
    _raise();
    return false;
  }
  void Forget() override { _raise(); }

 private:
  std::function<void()> _raise;
  QORFailureReasonsBackend* _old;
};

// The mapping services, for the mapping access: every call throws.
class ThrowingMapping : public QORDCIMpgServicesBackend {
 public:
  explicit ThrowingMapping(std::function<void()> raise)
      : _raise(std::move(raise)), _old(QORDCIMpgServices::SetBackendForTests(this)) {}
  ~ThrowingMapping() override { QORDCIMpgServices::SetBackendForTests(_old); }
  HRESULT CreateMappingEnvironment(QORDCIMpgMappingClient, QORDCIMpgMappingMaster,
                                   QORIDCIMpgEnvironment*&) override {
    _raise();
    return E_FAIL;
  }
  HRESULT CreateMappingManager(QORIDCIMpgEnvironment_var&, QORIDCIMpgManager*&) override {
    _raise();
    return E_FAIL;
  }
  HRESULT CreateProviderComponent(const QORBinary&, const QORString&,
                                  QORIDCIMpgComponent*&) override {
    _raise();
    return E_FAIL;
  }
  HRESULT CreateQ9Component(const QORPLMID&, QORIDCIMpgComponent*&) override {
    _raise();
    return E_FAIL;
  }

 private:
  std::function<void()> _raise;
  QORDCIMpgServicesBackend* _old;
};

TEST(QORTyxExportedOperations, GiveAFailureCodeInsteadOfAnException) {
  QORTempDir dir;
  QORScopedEnv home("QOR_HOME", dir.path().c_str());
  const std::string manifest = dir.Write("p.kvdx.xml", "<package/>");
  typedef std::function<HRESULT()> Operation;
  QORTyxHelper helper;
  QOROmbLifeCycleRootsBag bag;
  struct Named {
    const char* name;
    Operation call;
  };
  const Named kOperations[] = {
      {"Initialize", [&] { return helper.Initialize(manifest.c_str()); }},
      {"RequestServerInit", [&] { return helper.RequestServerInit(); }},
      {"ImportKVDXFile",
       [&] {
         QORUnicodeString message;
         return helper.ImportKVDXFile(message);
       }},
      {"ImportIntoDuvra",
       [&] {
         QORUnicodeString objectId;
         return helper.ImportIntoDuvra("ORV-X", "d", "t", "p", "v", "s", "", "m", objectId);
       }},
      {"FindDuvraObject",
       [&] {
         QORUnicodeString answer;
         return helper.FindDuvraObject("ORV-X", answer);
       }},
      {"GetRootAdpPLMIdentificator",
       [&] {
         QORIAdpPLMIdentificator* identificator = nullptr;
         return helper.GetRootAdpPLMIdentificator(identificator);
       }},
      {"GetRootAdpPLMIdentificator from a manifest",
       [&] {
         QORIAdpPLMIdentificator_var identificator;
         return helper.GetRootAdpPLMIdentificator(manifest.c_str(), identificator);
       }},
      {"OpenRoot", [&] { return helper.OpenRoot(bag); }},
      {"OpenImportedPart",
       [&] {
         QORListValQORPLMID plmids;
         QORIPLMComponent_var component;
         return helper.OpenImportedPart(plmids, 1, bag, component);
       }},
      {"PLMIDCompletion",
       [&] {
         QORListValQORUnicodeString ids;
         QORListValQORPLMID plmids;
         return helper.PLMIDCompletion(ids, plmids);
       }},
      {"GetFilefromDirectory",
       [&] {
         QORUnicodeString folder(dir.path()), file;
         return helper.GetFilefromDirectory(folder, ".stp", file);
       }},
      {"GetHVLFromQORPart",
       [&] {
         QORFilePath part(dir.File("p.QORPart").c_str()), hvl;
         return helper.GetHVLFromQORPart(part, hvl);
       }},
      {"GetLastFailureReason",
       [&] {
         QORUnicodeString reason;
         return QORTyxHelper::GetLastFailureReason(reason);
       }},
      {"QORTyxMappingAccess::GetPLMIdentificator",
       [&] {
         QORTyxMappingAccess access(QORUnicodeString("ext-1"));
         QORIAdpPLMIdentificator* identificator = nullptr;
         return access.GetPLMIdentificator(identificator);
       }},
      {"QORTyxMappingAccess::GetExternalID",
       [&] {
         QORTyxMappingAccess access(QORUnicodeString("ext-1"));
         QORUnicodeString external;
         return access.GetExternalID(external);
       }},
  };
  struct Raised {
    const char* label;
    std::function<void()> raise;
    HRESULT hr;
    const char* reason;
  };
  const Raised kRaised[] = {
      {"memory ran out", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY,
       "the operation failed: out of memory"},
      {"a standard exception", [] { throw std::runtime_error("disk on fire"); }, E_FAIL,
       "the operation failed: disk on fire"},
      {"anything else", [] { throw 42; }, E_FAIL, "the operation failed: an unexpected error"},
  };
  for (const Raised& r : kRaised) {
    SCOPED_TRACE(r.label);
    for (const Named& op : kOperations) {
      SCOPED_TRACE(op.name);
      QORFailureReasons::Forget();
      HRESULT hr = S_OK;
      {
        ThrowingReasons reasons(r.raise);
        ThrowingMapping mapping(r.raise);
        QORCaptureStdout quiet;
        EXPECT_NO_THROW(hr = op.call());
      }
      EXPECT_HR(r.hr, hr);
      QORFailureReason reason;
      ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureLibrary, reason));
      EXPECT_EQ(r.reason, reason.text);
    }
  }
}

}  // namespace
