#include "plm/QORPLMSpaceServices.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "plm/QORPLMMeta.h"
#include "store/QORPLMObjects.h"

namespace {

// Reads one object row. S_OK, S_FALSE when absent, or a store failure.
HRESULT ReadObject(QORPLMStore& store, const std::string& physicalId, QORPLMObjectRecord& record) {
  QORPLMObjectRow row;
  HRESULT hr = QORPLMReadObject(store, physicalId, row);
  if (hr == S_OK) record = {row.physicalId, row.type, row.name, row.title, row.origin};
  return hr;
}

HRESULT ReadChildren(QORPLMStore& store, const std::string& parentId, int completion,
                     std::vector<std::string>& children) {
  std::vector<QORPLMChildLink> links;
  QOR_RETURN_IF_FAILED(QORPLMReadChildren(store, parentId, links));
  for (const QORPLMChildLink& link : links) {
    bool wanted = (link.kind == "instance" && (completion & QorCompleteInstances)) ||
                  (link.kind == "reference" && (completion & QorCompleteReferences));
    if (wanted) children.push_back(link.childId);
  }
  return S_OK;
}

class QORPLMSessionSpace : public QORImplements<QORIPLMSpace> {
  QOR_PLM_DECLARE_META()

  HRESULT LocateObject(QORIAdpPLMIdentificator* identificator, const QORIID& iid,
                       void** object) override {
    if (!identificator || !object) return E_INVALIDARG;
    *object = nullptr;
    QORPLMID plmid;
    QOR_RETURN_IF_FAILED(identificator->GetPLMID(plmid));
    QORPLMObject* found = Find(plmid.PhysicalId());
    if (!found) return E_FAIL;
    return found->QueryInterface(iid, object);
  }

  HRESULT LoadObject(const QORPLMID& plmid, int completion, QORIPLMComponent** object) override {
    if (plmid.IsNull()) return E_INVALIDARG;
    if (object) *object = nullptr;
    // The objects already held are complete as loaded; only links that
    // "completion" asks for are followed, also through held objects, since
    // an earlier load may have taken the object alone.
    if (completion != QorCompleteNone || !Find(plmid.PhysicalId())) {
      std::unique_ptr<QORPLMStore> store;
      QOR_RETURN_IF_FAILED(QORPLMStore::Open("", store));
      std::vector<QORPLMObjectRecord> fresh;
      std::set<std::string> seen{plmid.PhysicalId()};
      std::deque<std::string> queue{plmid.PhysicalId()};
      while (!queue.empty()) {
        std::string id = queue.front();
        queue.pop_front();
        if (!Find(id)) {
          QORPLMObjectRecord record;
          HRESULT hr = ReadObject(*store, id, record);
          if (FAILED(hr)) return hr;
          if (hr == S_FALSE) return QOR_E_PLM_NOT_FOUND;
          fresh.push_back(record);
        }
        if (completion == QorCompleteNone) break;
        std::vector<std::string> children;
        QOR_RETURN_IF_FAILED(ReadChildren(*store, id, completion, children));
        for (const std::string& child : children)
          if (seen.insert(child).second) queue.push_back(child);
      }
      // Every read succeeded: the space takes them all at once.
      for (const QORPLMObjectRecord& record : fresh) {
        QORPLMObject* loaded = new QORPLMObject(record);
        _byId[record.physicalId] = loaded;
        _order.push_back(loaded);
      }
    }
    if (object) {
      QORPLMObject* found = Find(plmid.PhysicalId());
      found->AddRef();
      *object = found;
    }
    return S_OK;
  }

  HRESULT ListObjects(QORListPtrQORIPLMComponent& objects) override {
    for (QORPLMObject* o : _order) objects.Append(o);
    return S_OK;
  }

 protected:
  ~QORPLMSessionSpace() override {
    for (QORPLMObject* o : _order) o->Release();
  }

 private:
  QORPLMObject* Find(const std::string& physicalId) const {
    auto it = _byId.find(physicalId);
    return it == _byId.end() ? nullptr : it->second;
  }

  std::map<std::string, QORPLMObject*> _byId;
  std::vector<QORPLMObject*> _order;
};

QOR_PLM_DEFINE_META(QORPLMSessionSpace)

// The process's session space and the test replacement, each holding one
// reference; released at exit.
struct SpaceSlot {
  QORIPLMSpace* session = nullptr;
  QORIPLMSpace* replacement = nullptr;
  ~SpaceSlot() {
    if (replacement) replacement->Release();
    if (session) session->Release();
  }
};

SpaceSlot& Slot() {
  static SpaceSlot slot;
  return slot;
}

}  // namespace

const QORIID& QORIPLMSpace::IID() {
  static const QORIID iid = {"QORIPLMSpace"};
  return iid;
}

HRESULT QORPLMSpaceServices::GetResolutionSpace(QORIPLMSpace*& space, QORIPLMSpace::QorType type,
                                                QorSpaceName name) {
  space = nullptr;
  if (type != QORIPLMSpace::QorResolution || name != QorDuvra) return E_INVALIDARG;
  SpaceSlot& slot = Slot();
  QORIPLMSpace* chosen = slot.replacement;
  if (!chosen) {
    if (!slot.session) slot.session = CreateSessionSpace();
    chosen = slot.session;
  }
  chosen->AddRef();
  space = chosen;
  return S_OK;
}

void QORPLMSpaceServices::SetResolutionSpaceForTests(QORIPLMSpace* space) {
  SpaceSlot& slot = Slot();
  if (space) space->AddRef();
  if (slot.replacement) slot.replacement->Release();
  slot.replacement = space;
}

QORIPLMSpace* QORPLMSpaceServices::CreateSessionSpace() { return new QORPLMSessionSpace(); }
