/*
 * Resolves a map of physical identifiers to PLMIDs in one pass over the store. The keys are sorted
 * through a side index, looked up in that order, filtered by the origin of the object found, and
 * written into the map only once the whole lookup has succeeded. Calls go to a replaceable
 * backend, by default the store's.
 */
#include "navigation/QORKDRNavPLMServices.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/QORPLMObjects.h"

namespace {

class StoreLookup : public QORKDRNavPLMServicesBackend {
 public:
  HRESULT GetPLMIDFromPhysicalID(int scope, QOROmxOHMap<QORPLMID_Any, QORPLMID>& map) override {
    if (scope < QorNavWebObjects || scope > QorNavAllObjects) return E_INVALIDARG;
    if (map.IsEmpty()) return S_OK;
    std::unique_ptr<QORPLMStore> store;
    QOR_RETURN_IF_FAILED(QORPLMStore::Open("", store));
    // The identifiers are looked up in their order, so that neighbours share
    // pages: sorted by their first 8 bytes (beside their entry's place),
    // which leaves the rare equal heads to the whole identifier.
    std::vector<std::pair<QORPLMID_Any, QORPLMID>*> entries;
    // Pointers, not copies: results are written through them, so the map must not change until the
    // end.
    entries.reserve(map.Size());
    for (auto& entry : map) entries.push_back(&entry);
    std::vector<std::pair<uint64_t, uint32_t>> order;
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      uint64_t head = 0;
      // The first byte ends up highest, so comparing heads compares bytes from the left: 01 02 and
      // six zeros give 0x0102000000000000.
      for (int b = 0; b < 8; ++b) head = (head << 8) | entries[i]->first.Bytes()[b];
      order.emplace_back(head, static_cast<uint32_t>(i));
    }
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first
                                : entries[a.second]->first < entries[b.second]->first;
    });
    auto asked = [&](size_t i) -> std::pair<QORPLMID_Any, QORPLMID>& {
      return *entries[order[i].second];
    };
    // Resolve everything first, so that a store failure writes nothing.
    std::vector<std::pair<QORPLMID*, QORPLMID>> found;
    QOR_RETURN_IF_FAILED(QORPLMLookUpObjects(
        *store, order.size(), [&](size_t i, char* digits) { asked(i).first.WriteDigits(digits); },
        [&](size_t i, const std::string& type, const std::string& origin) {
          // With scope 2, an object of origin "web" gives 2 & 1 = 0 and is skipped, so its key
          // counts as unresolved.
          bool inScope = (origin == "web" && (scope & QorNavWebObjects)) ||
                         (origin == "package" && (scope & QorNavPackageObjects));
          if (!inScope) return;
          char digits[32];
          asked(i).first.WriteDigits(digits);
          // The 32 digits have no terminator, hence the explicit length.
          found.emplace_back(&asked(i).second, QORPLMID(std::string(digits, sizeof digits), type));
        }));
    for (auto& f : found) *f.first = std::move(f.second);
    // Two finds for three keys give S_FALSE.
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
