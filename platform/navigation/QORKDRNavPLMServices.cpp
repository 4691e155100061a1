#include "navigation/QORKDRNavPLMServices.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/QORPLMStore.h"

namespace {

class StoreLookup : public QORKDRNavPLMServicesBackend {
 public:
  HRESULT GetPLMIDFromPhysicalID(int scope, QOROmxOHMap<QORPLMID_Any, QORPLMID>& map) override {
    if (scope < QorNavWebObjects || scope > QorNavAllObjects) return E_INVALIDARG;
    if (map.IsEmpty()) return S_OK;
    std::unique_ptr<QORPLMStore> store;
    QOR_RETURN_IF_FAILED(QORPLMStore::Open("", store));
    // Each page of the store is read once however many identifiers it holds
    // (the cache grows only with the pages read), and the identifiers are
    // looked up in their order, so that neighbours share pages.
    QOR_RETURN_IF_FAILED(store->Exec("PRAGMA cache_size = -262144"));
    std::vector<std::pair<QORPLMID_Any, QORPLMID*>> asked;
    asked.reserve(map.Size());
    for (auto& entry : map) asked.emplace_back(entry.first, &entry.second);
    std::sort(asked.begin(), asked.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // One snapshot for the whole map, and no lock taken and given back for
    // each identifier.
    QORPLMStore::ReadTransaction snapshot(*store);
    QOR_RETURN_IF_FAILED(snapshot.Status());
    QORPLMStore::Statement st(*store, "SELECT type, origin FROM plm_objects WHERE physical_id = ?");
    QOR_RETURN_IF_FAILED(st.Status());
    // Resolve everything first, so that a store failure writes nothing.
    std::vector<std::pair<QORPLMID*, QORPLMID>> found;
    char physicalId[32];
    for (const auto& [identifier, plmid] : asked) {
      identifier.WriteDigits(physicalId);
      st.Reset();
      st.Bind(1, physicalId, sizeof physicalId);
      HRESULT hr = st.Step();
      if (FAILED(hr)) return hr;
      if (hr != S_OK) continue;
      std::string origin = st.ColumnText(1);
      bool inScope = (origin == "web" && (scope & QorNavWebObjects)) ||
                     (origin == "package" && (scope & QorNavPackageObjects));
      if (inScope)
        found.emplace_back(plmid,
                           QORPLMID(std::string(physicalId, sizeof physicalId), st.ColumnText(0)));
    }
    for (auto& f : found) *f.first = std::move(f.second);
    return static_cast<int>(found.size()) == map.Size() ? S_OK : S_FALSE;
  }
};

QORKDRNavPLMServicesBackend* g_backend = nullptr;

}  // namespace

QORKDRNavPLMServicesBackend& QORKDRNavPLMServices::StoreBackend() {
  static StoreLookup lookup;
  return lookup;
}

HRESULT QORKDRNavPLMServices::GetPLMIDFromPhysicalID(int scope,
                                                     QOROmxOHMap<QORPLMID_Any, QORPLMID>& map) {
  return (g_backend ? *g_backend : StoreBackend()).GetPLMIDFromPhysicalID(scope, map);
}

QORKDRNavPLMServicesBackend* QORKDRNavPLMServices::SetBackendForTests(
    QORKDRNavPLMServicesBackend* backend) {
  QORKDRNavPLMServicesBackend* old = g_backend;
  g_backend = backend;
  return old;
}
