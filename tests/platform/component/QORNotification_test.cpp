#include "component/QORNotification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class QORTestEnded : public QORNotification {
 public:
  static QORMetaClass* MetaObject() {
    static QORMetaClass* meta = fct_RetrieveMetaObject(
        "QORTestEnded", 0, QORNotification::MetaObject(), "QORNull", "tests", sizeof(QORTestEnded));
    return meta;
  }
  QORMetaClass* GetMetaObject() const override { return MetaObject(); }
};

// A subscriber that records each call and may run an action from inside it.
class QORTestSubscriber : public QORBaseUnknown {
 public:
  QORTestSubscriber(std::vector<std::string>* log, std::string name)
      : _log(log), _name(std::move(name)) {}
  void OnEvent(const char* event, QORPublisher*, QORNotification* n, void* data, QORCallbackId) {
    _log->push_back(_name + ":" + event + ":" + n->IsA() + (data ? ":data" : ""));
    if (action) action();
  }
  std::function<void()> action;

 private:
  std::vector<std::string>* _log;
  std::string _name;
};

class QORNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher = new QORPublisher;
    a = new QORTestSubscriber(&log, "a");
    b = new QORTestSubscriber(&log, "b");
  }
  void TearDown() override {
    if (a) a->Release();
    if (b) b->Release();
    publisher->Release();
  }
  void Subscribe(QORTestSubscriber* s, const char* className, void* data = nullptr) {
    ASSERT_GT(AddCallback(s, publisher, className, &QORTestSubscriber::OnEvent, data), 0);
  }
  void Send(const char* event = "e") {
    QORTestEnded* n = new QORTestEnded;
    publisher->Dispatch(n, event);
    n->Release();
  }

  std::vector<std::string> log;
  QORPublisher* publisher = nullptr;
  QORTestSubscriber* a = nullptr;
  QORTestSubscriber* b = nullptr;
};

TEST_F(QORNotificationTest, DeliversToSubscribersOfTheClassOrABase) {
  Subscribe(a, "QORTestEnded");
  int data = 0;
  Subscribe(b, "QORNotification", &data);
  QORTestSubscriber* other = new QORTestSubscriber(&log, "other");
  Subscribe(other, "QORSomethingElse");
  Send("ended");
  EXPECT_EQ((std::vector<std::string>{"a:ended:QORTestEnded", "b:ended:QORTestEnded:data"}), log);
  other->Release();
}

TEST_F(QORNotificationTest, ARemovedHandlerIsNeverCalledAgain) {
  Subscribe(a, "QORTestEnded");
  Subscribe(b, "QORTestEnded");
  QORPublisher* elsewhere = new QORPublisher;
  RemoveSubscriberCallbacks(a, elsewhere);  // another publisher: no effect here
  EXPECT_EQ(1, QORCountSubscriberCallbacks(a));
  RemoveSubscriberCallbacks(a, publisher);
  Send();
  EXPECT_EQ((std::vector<std::string>{"b:e:QORTestEnded"}), log);
  elsewhere->Release();
}

TEST_F(QORNotificationTest, RemovalFromInsideAHandler) {
  struct Case {
    const char* label;
    bool removeLater;  // a removes b's callbacks, else its own
    std::vector<std::string> first;
    std::vector<std::string> second;
  };
  const Case kCases[] = {
      {"a handler removes itself",
       false,
       {"a:e:QORTestEnded", "b:e:QORTestEnded"},
       {"b:e:QORTestEnded"}},
      {"a handler removes a later one in the same dispatch",
       true,
       {"a:e:QORTestEnded"},
       {"a:e:QORTestEnded"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    log.clear();
    RemoveSubscriberCallbacks(a, nullptr);
    RemoveSubscriberCallbacks(b, nullptr);
    Subscribe(a, "QORTestEnded");
    Subscribe(b, "QORTestEnded");
    QORTestSubscriber* target = c.removeLater ? b : a;
    a->action = [this, target] { RemoveSubscriberCallbacks(target, publisher); };
    Send();
    EXPECT_EQ(c.first, log);
    log.clear();
    a->action = nullptr;
    Send();
    EXPECT_EQ(c.second, log);
  }
}

TEST_F(QORNotificationTest, ADestroyedSubscriberIsNeverCalled) {
  Subscribe(a, "QORTestEnded");
  Subscribe(b, "QORTestEnded");
  // a destroys b while the dispatch is under way; b must not be called.
  a->action = [this] {
    b->Release();
    b = nullptr;
  };
  Send();
  EXPECT_EQ((std::vector<std::string>{"a:e:QORTestEnded"}), log);
  a->action = nullptr;
  // A subscriber destroyed between dispatches is gone too.
  a->Release();
  a = nullptr;
  log.clear();
  Send();
  EXPECT_TRUE(log.empty());
}

TEST_F(QORNotificationTest, ADestroyedPublisherDropsItsSubscriptions) {
  QORPublisher* shortLived = new QORPublisher;
  ASSERT_GT(AddCallback(a, shortLived, "QORTestEnded", &QORTestSubscriber::OnEvent, nullptr), 0);
  EXPECT_EQ(1, QORCountSubscriberCallbacks(a));
  shortLived->Release();
  EXPECT_EQ(0, QORCountSubscriberCallbacks(a));
  EXPECT_EQ(0, AddCallback(a, nullptr, "QORTestEnded", &QORTestSubscriber::OnEvent, nullptr))
      << "a null publisher is refused";
}

}  // namespace
