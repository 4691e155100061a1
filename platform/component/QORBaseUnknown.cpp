#include "component/QORBaseUnknown.h"

#include <map>
#include <memory>
#include <mutex>

#include "component/QORNotification.h"
#include "system/QORFailureReasons.h"
#include "system/QORPlatformModules.h"

QOR_DEFINE_IID(QORBaseUnknown);
const QORCLSID CLSID_QORBaseUnknown = {"QORBaseUnknown"};

QORBaseUnknown::QORBaseUnknown() : _refs(1) {}

QORBaseUnknown::~QORBaseUnknown() { RemoveSubscriberCallbacks(this, nullptr); }

ULONG QORBaseUnknown::AddRef() { return ++_refs; }

ULONG QORBaseUnknown::Release() {
  ULONG left = --_refs;
  if (left == 0) delete this;
  return left;
}

HRESULT QORBaseUnknown::QueryInterface(const QORIID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  void* found = iid == IID_QORBaseUnknown ? static_cast<QORBaseUnknown*>(this) : FindInterface(iid);
  if (!found) return E_NOINTERFACE;
  AddRef();
  *out = found;
  return S_OK;
}

void* QORBaseUnknown::FindInterface(const QORIID&) { return nullptr; }

QORMetaClass* QORBaseUnknown::MetaObject() {
  static QORMetaClass* meta = fct_RetrieveMetaObject("QORBaseUnknown", 0, nullptr, "QORNull",
                                                     "QORPlatform", sizeof(QORBaseUnknown));
  return meta;
}

QORMetaClass* QORBaseUnknown::GetMetaObject() const { return MetaObject(); }

const char* QORBaseUnknown::IsA() const { return GetMetaObject()->GetName(); }

int QORBaseUnknown::IsAKindOf(const char* className) const {
  return GetMetaObject()->IsAKindOf(className) ? 1 : 0;
}

QORBaseUnknown* QORBaseUnknown::GetImpl(int) { return this; }

// ---- Meta-classes ----------------------------------------------------------

QORMetaClass::QORMetaClass(const char* name, int kind, QORMetaClass* base, const char* extended,
                           const char* module, size_t size)
    : _name(name ? name : ""),
      _kind(kind),
      _base(base),
      _extended(extended ? extended : ""),
      _module(module ? module : ""),
      _size(size) {}

bool QORMetaClass::IsAKindOf(const char* className) const {
  if (!className) return false;
  for (const QORMetaClass* m = this; m; m = m->_base)
    if (m->_name == className) return true;
  return false;
}

QORMetaClass* fct_RetrieveMetaObject(const char* className, int kind, QORMetaClass* base,
                                     const char* extendedName, const char* moduleName,
                                     size_t instanceSize) {
  static std::mutex mutex;
  static auto* registry = new std::map<std::string, std::unique_ptr<QORMetaClass>>;
  if (!className) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*registry)[className];
  if (!slot)
    slot.reset(new QORMetaClass(className, kind, base, extendedName, moduleName, instanceSize));
  return slot.get();
}

// ---- Creation by class name ------------------------------------------------

namespace {

std::mutex g_factoriesMutex;
std::map<std::string, QORComponentFactory>& Factories() {
  static auto* factories = new std::map<std::string, QORComponentFactory>;
  return *factories;
}

// The platform's modules register their classes as they load: the registry
// loads them before its first use, so that it holds every class of the
// platform as if all were linked in, and a double registered by a test
// replaces the platform's class for good. A module that registers while it
// loads finds the registry ready. Gives the reason when a module could not
// be loaded.
bool ModulesLoaded(std::string* error) {
  static thread_local bool loading = false;
  if (loading) return true;
  loading = true;
  HRESULT hr = QORLoadPlatformModules(error);
  loading = false;
  return SUCCEEDED(hr);
}

}  // namespace

QORComponentFactory QORRegisterComponentFactory(const char* className,
                                                QORComponentFactory factory) {
  if (!className) return nullptr;
  ModulesLoaded(nullptr);
  std::lock_guard<std::mutex> lock(g_factoriesMutex);
  QORComponentFactory previous = Factories()[className];
  if (factory) {
    Factories()[className] = std::move(factory);
  } else {
    Factories().erase(className);
  }
  return previous;
}

HRESULT QORInstantiateComponent(const char* className, const QORIID& iid, void** out) {
  if (!out || !className) return E_INVALIDARG;
  *out = nullptr;
  std::string moduleError;
  bool modulesLoaded = ModulesLoaded(&moduleError);
  QORComponentFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoriesMutex);
    auto it = Factories().find(className);
    if (it != Factories().end()) factory = it->second;
  }
  if (!factory) {
    // The modules hold the exchange documents.
    if (!modulesLoaded)
      QORFailureReasons::Record(QorFailureExchange, E_NOTIMPL,
                                std::string("no class ") + className + ": " + moduleError);
    return E_NOTIMPL;
  }
  QORBaseUnknown* object = factory();
  if (!object) return E_NOTIMPL;
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}
