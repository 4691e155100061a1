#include "component/QORBaseUnknown.h"

#include <gtest/gtest.h>

#include <string>

#include "QORTestSupport.h"

namespace {

// Two interfaces and an object that offers only the first.
class QORITestShape : public virtual QORBaseUnknown {
 public:
  static const QORIID& IID() {
    static const QORIID iid = {"QORITestShape"};
    return iid;
  }
  virtual int Corners() = 0;
};

class QORITestColour : public virtual QORBaseUnknown {
 public:
  static const QORIID& IID() {
    static const QORIID iid = {"QORITestColour"};
    return iid;
  }
  virtual const char* Name() = 0;
};

int g_destroyed = 0;

class QORTestSquare : public QORImplements<QORITestShape> {
 public:
  int Corners() override { return 4; }
  static QORMetaClass* MetaObject() {
    static QORMetaClass* meta =
        fct_RetrieveMetaObject("QORTestSquare", 0, QORBaseUnknown::MetaObject(), "QORNull", "tests",
                               sizeof(QORTestSquare));
    return meta;
  }
  QORMetaClass* GetMetaObject() const override { return MetaObject(); }

 protected:
  ~QORTestSquare() override { ++g_destroyed; }
};

class QORTestRedSquare : public QORTestSquare, public QORITestColour {
 public:
  const char* Name() override { return "red"; }
  static QORMetaClass* MetaObject() {
    static QORMetaClass* meta =
        fct_RetrieveMetaObject("QORTestRedSquare", 0, QORTestSquare::MetaObject(), "QORNull",
                               "tests", sizeof(QORTestRedSquare));
    return meta;
  }
  QORMetaClass* GetMetaObject() const override { return MetaObject(); }

 protected:
  void* FindInterface(const QORIID& iid) override {
    if (iid == QORITestColour::IID()) return static_cast<QORITestColour*>(this);
    return QORTestSquare::FindInterface(iid);
  }
};

typedef QORSmartPtr<QORITestShape> QORITestShape_var;
typedef QORSmartPtr<QORITestColour> QORITestColour_var;

TEST(QORBaseUnknown, ReferenceCountingDeletesAtTheLastRelease) {
  g_destroyed = 0;
  QORTestSquare* square = new QORTestSquare;
  EXPECT_EQ(1u, square->RefCount()) << "the creator owns the first reference";
  EXPECT_EQ(2u, square->AddRef());
  EXPECT_EQ(1u, square->Release());
  EXPECT_EQ(0, g_destroyed);
  EXPECT_EQ(0u, square->Release());
  EXPECT_EQ(1, g_destroyed);
}

TEST(QORBaseUnknown, QueryInterfaceByIID) {
  QORTestSquare* square = new QORTestSquare;
  struct Case {
    const char* label;
    QORIID iid;
    HRESULT hr;
  };
  // A copy of the identifier's name: identifiers compare by text.
  static const char kShapeName[] = "QORITestShape";
  const Case kCases[] = {
      {"offered interface", QORITestShape::IID(), S_OK},
      {"same identifier by another pointer", QORIID{kShapeName}, S_OK},
      {"the base interface", IID_QORBaseUnknown, S_OK},
      {"missing interface", QORITestColour::IID(), E_NOINTERFACE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_HR(c.hr, square->QueryInterface(c.iid, &out));
    if (c.hr == S_OK) {
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(2u, square->RefCount()) << "one reference more for the caller";
      square->Release();
    } else {
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(1u, square->RefCount());
    }
  }
  void* shape = nullptr;
  ASSERT_HR(S_OK, square->QueryInterface(QORITestShape::IID(), &shape));
  EXPECT_EQ(4, static_cast<QORITestShape*>(shape)->Corners());
  static_cast<QORITestShape*>(shape)->Release();
  EXPECT_HR(E_POINTER, square->QueryInterface(QORITestShape::IID(), nullptr));
  square->Release();
}

TEST(QORSmartPtr, HoldsItsOwnReferenceAndCastsToNullWithoutTheInterface) {
  g_destroyed = 0;
  QORTestSquare* square = new QORTestSquare;
  {
    QORITestShape_var shape(static_cast<QORITestShape*>(square));
    EXPECT_EQ(2u, square->RefCount());
    QORITestShape_var copy = shape;
    EXPECT_EQ(3u, square->RefCount());
    QORITestShape_var moved(std::move(copy));
    EXPECT_EQ(3u, square->RefCount());
    EXPECT_EQ(nullptr, copy.get());

    QORITestColour_var colour(square);  // the platform's cast
    EXPECT_TRUE(colour == nullptr) << "a square has no colour";
    EXPECT_EQ(nullptr, QORCast<QORITestColour>(square));
    EXPECT_EQ(3u, square->RefCount()) << "a failed cast holds nothing";

    QORBaseUnknown_var any(square);
    EXPECT_EQ(4u, square->RefCount());
    any = nullptr;
    EXPECT_EQ(3u, square->RefCount());
  }
  EXPECT_EQ(1u, square->RefCount());
  square->Release();
  EXPECT_EQ(1, g_destroyed);

  QORTestRedSquare* red = new QORTestRedSquare;
  QORITestColour_var colour(static_cast<QORITestShape*>(red));
  ASSERT_TRUE(colour != nullptr);
  EXPECT_STREQ("red", colour->Name());
  EXPECT_EQ(4, QORCast<QORITestShape>(colour.get())->Corners());
  void* out = nullptr;
  EXPECT_HR(S_OK, red->QueryInterface(QORITestColour::IID(), &out));
  static_cast<QORITestColour*>(out)->Release();
  colour = nullptr;
  red->Release();
}

TEST(QORSmartPtr, AdoptingTakesOverTheHandedOutReference) {
  g_destroyed = 0;
  QORTestSquare* handedOut = new QORTestSquare;  // one reference, the caller's
  {
    QORITestShape_var shape(handedOut, QORAdopt);
    EXPECT_EQ(1u, handedOut->RefCount()) << "no reference added";
    QORITestShape_var copy = shape;
    EXPECT_EQ(2u, handedOut->RefCount());
  }
  EXPECT_EQ(1, g_destroyed) << "the adopted reference is released with the smart pointer";

  QORITestShape_var none(nullptr, QORAdopt);
  EXPECT_TRUE(none == nullptr);
}

TEST(QORMetaClass, IsAKindOfFollowsTheBases) {
  QORTestRedSquare* red = new QORTestRedSquare;
  struct Case {
    const char* label;
    const char* className;
    int expected;
  };
  const Case kCases[] = {
      {"its own class", "QORTestRedSquare", 1},
      {"its base", "QORTestSquare", 1},
      {"the root", "QORBaseUnknown", 1},
      {"an unrelated class", "QORNotification", 0},
      {"null", nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.expected, red->IsAKindOf(c.className));
  }
  EXPECT_STREQ("QORTestRedSquare", red->IsA());
  EXPECT_EQ(0, QORTestSquare::MetaObject()->IsAKindOf("QORTestRedSquare"));
  // Retrieving again gives the same meta-class, whatever the other arguments.
  EXPECT_EQ(QORTestSquare::MetaObject(),
            fct_RetrieveMetaObject("QORTestSquare", 9, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ("tests", QORTestSquare::MetaObject()->GetModule());
  red->Release();
}

TEST(QORInstantiateComponent, FromTheRegistryByClassName) {
  g_destroyed = 0;
  QORComponentFactory previous = QORRegisterComponentFactory(
      "QORTestSquare", [] { return static_cast<QORBaseUnknown*>(new QORTestSquare); });
  EXPECT_FALSE(previous) << "nothing registered before";
  QORRegisterComponentFactory("QORTestNothing",
                              [] { return static_cast<QORBaseUnknown*>(nullptr); });

  struct Case {
    const char* label;
    const char* className;
    QORIID iid;
    HRESULT hr;
  };
  const Case kCases[] = {
      {"registered", "QORTestSquare", QORITestShape::IID(), S_OK},
      {"not registered", "QORTestCircle", QORITestShape::IID(), E_NOTIMPL},
      {"factory gives nothing", "QORTestNothing", QORITestShape::IID(), E_NOTIMPL},
      {"object lacks the interface", "QORTestSquare", QORITestColour::IID(), E_NOINTERFACE},
      {"null class name", nullptr, QORITestShape::IID(), E_INVALIDARG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_HR(c.hr, QORInstantiateComponent(c.className, c.iid, &out));
    if (c.hr == S_OK) {
      ASSERT_NE(nullptr, out);
      QORITestShape* shape = static_cast<QORITestShape*>(out);
      EXPECT_EQ(1u, shape->RefCount()) << "the caller holds the only reference";
      EXPECT_EQ(4, shape->Corners());
      shape->Release();
    } else {
      EXPECT_EQ(c.className ? nullptr : reinterpret_cast<void*>(0x1), out);
    }
  }
  EXPECT_EQ(2, g_destroyed) << "the object that lacked the interface was not leaked";

  // Unregistering puts the registry back.
  EXPECT_TRUE(QORRegisterComponentFactory("QORTestSquare", nullptr));
  void* out = nullptr;
  EXPECT_HR(E_NOTIMPL, QORInstantiateComponent("QORTestSquare", QORITestShape::IID(), &out));
  QORRegisterComponentFactory("QORTestNothing", nullptr);
}

}  // namespace
