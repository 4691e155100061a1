// The component model: reference-counted objects with interfaces, smart
// pointers, meta-classes and creation by class name.
// Thread safety: reference counts are atomic; everything else is used by one
// thread at a time.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "system/QORTypes.h"

// An interface identifier: interfaces compare by their name.
struct QOR_PLATFORM_EXPORT QORIID {
  const char* name;
  bool operator==(const QORIID& other) const {
    return name == other.name || (name && other.name && strcmp(name, other.name) == 0);
  }
  bool operator!=(const QORIID& other) const { return !(*this == other); }
};
typedef QORIID QORCLSID;

// Declares an interface's identifier, IID_<Name>, in the interface's header.
// Each library has its own copy (identifiers compare by name), so that a
// library reaches an interface of a module that it does not link.
// QOR_DEFINE_IID(Name), which defined it before, now only checks that it is
// declared.
#define QOR_DECLARE_IID(Name) inline constexpr QORIID IID_##Name = {#Name}
#define QOR_DEFINE_IID(Name) static_assert(IID_##Name.name != nullptr, #Name)

class QORMetaClass;

class QOR_PLATFORM_EXPORT QORBaseUnknown {
 public:
  QORBaseUnknown();
  QORBaseUnknown(const QORBaseUnknown&) = delete;
  QORBaseUnknown& operator=(const QORBaseUnknown&) = delete;

  // Reference counting: an object starts with one reference, owned by its
  // creator, and deletes itself when the last one is released.
  virtual ULONG AddRef();
  virtual ULONG Release();
  // Gives the object as the interface "iid" with one more reference, or
  // E_NOINTERFACE (and null) when it does not offer it.
  virtual HRESULT QueryInterface(const QORIID& iid, void** out);

  // Meta-class services.
  virtual QORMetaClass* GetMetaObject() const;
  virtual const char* IsA() const;
  virtual int IsAKindOf(const char* className) const;
  static QORMetaClass* MetaObject();
  static const char* ClassName() { return "QORBaseUnknown"; }

  // The implementation object behind this interface (itself here).
  virtual QORBaseUnknown* GetImpl(int level = 0);

  ULONG RefCount() const { return _refs.load(); }

 protected:
  virtual ~QORBaseUnknown();
  // Interfaces other than QORBaseUnknown that this object offers; the
  // default offers none. QORImplements below writes it for a class.
  virtual void* FindInterface(const QORIID& iid);

 private:
  std::atomic<ULONG> _refs;
};
QOR_DECLARE_IID(QORBaseUnknown);
extern QOR_PLATFORM_EXPORT const QORCLSID CLSID_QORBaseUnknown;

// Base of an implementation that offers the interfaces "Is...", each of
// which names its identifier through a static IID() function.
template <class... Is>
class QORImplements : public Is... {
 protected:
  void* FindInterface(const QORIID& iid) override {
    void* found = nullptr;
    ((found = found ? found : (iid == Is::IID() ? static_cast<Is*>(this) : nullptr)), ...);
    return found;
  }
};

// ---- Meta-classes ----------------------------------------------------------

class QOR_PLATFORM_EXPORT QORMetaClass {
 public:
  QORMetaClass(const char* name, int kind, QORMetaClass* base, const char* extended,
               const char* module, size_t size);
  const char* GetName() const { return _name.c_str(); }
  QORMetaClass* GetBase() const { return _base; }
  const char* GetModule() const { return _module.c_str(); }
  int GetKind() const { return _kind; }
  size_t GetInstanceSize() const { return _size; }
  // Whether this class is "className" or derives from it.
  bool IsAKindOf(const char* className) const;

 private:
  std::string _name;
  int _kind;
  QORMetaClass* _base;
  std::string _extended;
  std::string _module;
  size_t _size;
};

// Gives the meta-class registered under "className", registering it with
// the other arguments on the first call. Meta-classes live until exit.
QOR_PLATFORM_EXPORT QORMetaClass* fct_RetrieveMetaObject(const char* className, int kind,
                                                         QORMetaClass* base,
                                                         const char* extendedName,
                                                         const char* moduleName,
                                                         size_t instanceSize);

// ---- Smart pointers --------------------------------------------------------

// Marks a pointer whose reference a smart pointer takes over (see below).
struct QORAdoptRef {};
inline constexpr QORAdoptRef QORAdopt{};

// Holds one reference to an interface. Built from any object by the
// platform's cast: null when the object does not offer the interface.
template <class T>
class QORSmartPtr {
 public:
  QORSmartPtr() = default;
  QORSmartPtr(std::nullptr_t) {}
  QORSmartPtr(T* p) : _p(p) {
    if (_p) _p->AddRef();
  }
  // Takes over the reference that "p" already carries, adding none: for a
  // pointer that a call handed out with one reference for the caller, which
  // the smart pointer then releases in the caller's place. "p" may be null.
  QORSmartPtr(T* p, QORAdoptRef) : _p(p) {}
  template <class U, class = std::enable_if_t<!std::is_convertible<U*, T*>::value>>
  explicit QORSmartPtr(U* p) : _p(p ? dynamic_cast<T*>(static_cast<QORBaseUnknown*>(p)) : nullptr) {
    if (_p) _p->AddRef();
  }
  QORSmartPtr(const QORSmartPtr& other) : QORSmartPtr(other._p) {}
  QORSmartPtr(QORSmartPtr&& other) noexcept : _p(other._p) { other._p = nullptr; }
  template <class U>
  explicit QORSmartPtr(const QORSmartPtr<U>& other) : QORSmartPtr(other.get()) {}
  ~QORSmartPtr() { reset(); }

  QORSmartPtr& operator=(const QORSmartPtr& other) {
    QORSmartPtr copy(other);
    std::swap(_p, copy._p);
    return *this;
  }
  QORSmartPtr& operator=(QORSmartPtr&& other) noexcept {
    std::swap(_p, other._p);
    return *this;
  }
  QORSmartPtr& operator=(T* p) {
    QORSmartPtr copy(p);
    std::swap(_p, copy._p);
    return *this;
  }
  QORSmartPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  T* get() const { return _p; }
  T* operator->() const { return _p; }
  T& operator*() const { return *_p; }
  operator T*() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }
  bool operator!() const { return _p == nullptr; }
  bool operator==(std::nullptr_t) const { return _p == nullptr; }
  bool operator!=(std::nullptr_t) const { return _p != nullptr; }
  void reset() {
    if (_p) _p->Release();
    _p = nullptr;
  }

 private:
  T* _p = nullptr;
};

// The platform's cast of any object to the interface T (no reference added):
// null when the object does not offer it.
template <class T, class U>
T* QORCast(U* p) {
  return p ? dynamic_cast<T*>(static_cast<QORBaseUnknown*>(p)) : nullptr;
}

typedef QORSmartPtr<QORBaseUnknown> QORBaseUnknown_var;

// ---- Creation by class name ------------------------------------------------

// A factory gives a new object with one reference, or null.
typedef std::function<QORBaseUnknown*()> QORComponentFactory;

// Registers "factory" under "className", replacing any earlier one (tests
// register their doubles this way). Returns the factory it replaced, so that
// a test can put it back.
QOR_PLATFORM_EXPORT QORComponentFactory QORRegisterComponentFactory(const char* className,
                                                                    QORComponentFactory factory);

// Creates the component "className" and gives it as the interface "iid" in
// "*out" with one reference that the caller releases. Returns S_OK,
// E_NOTIMPL (0x80004001) when no factory is registered or it gives nothing,
// or E_NOINTERFACE when the object does not offer "iid".
QOR_PLATFORM_EXPORT HRESULT QORInstantiateComponent(const char* className, const QORIID& iid,
                                                    void** out);
