#include "QORKDRNavPLMServices.h"

#include <memory>
#include <utility>
#include <vector>

#include "QORPLMStore.h"

namespace {

class StoreLookup : public QORKDRNavPLMServicesBackend {
 public:
  HRESULT GetPLMIDFromPhysicalID(int scope, QOROmxOHMap<QORPLMID_Any, QORPLMID>& map) override {
    if (scope < QorNavWebObjects || scope > QorNavAllObjects) return E_INVALIDARG;
    if (map.IsEmpty()) return S_OK;
    std::unique_ptr<QORPLMStore> store;
    QOR_RETURN_IF_FAILED(QORPLMStore::Open("", store));
    QORPLMStore::Statement st(*store, "SELECT type, origin FROM plm_objects WHERE physical_id = ?");
    QOR_RETURN_IF_FAILED(st.Status());
    // Resolve everything first, so that a store failure writes nothing.
    std::vector<std::pair<QORPLMID_Any, QORPLMID>> found;
    for (const auto& entry : map) {
      std::string physicalId = entry.first.ToString().ToUTF8();
      st.Reset();
      st.Bind(1, physicalId);
      HRESULT hr = st.Step();
      if (FAILED(hr)) return hr;
      if (hr != S_OK) continue;
      std::string origin = st.ColumnText(1);
      bool inScope = (origin == "web" && (scope & QorNavWebObjects)) ||
                     (origin == "package" && (scope & QorNavPackageObjects));
      if (inScope) found.emplace_back(entry.first, QORPLMID(physicalId, st.ColumnText(0)));
    }
    for (const auto& f : found) map.Replace(f.first, f.second);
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
