#include "component/QORNotification.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Subscription {
  QORCallbackId id;
  QORBaseUnknown* subscriber;
  QORPublisher* publisher;
  std::string className;
  QORNotificationHandler handler;
  void* clientData;
};

std::recursive_mutex g_mutex;
QORCallbackId g_nextId = 1;

std::vector<Subscription>& Subscriptions() {
  static auto* subscriptions = new std::vector<Subscription>;
  return *subscriptions;
}

template <class Pred>
void RemoveIf(Pred pred) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  auto& subs = Subscriptions();
  subs.erase(std::remove_if(subs.begin(), subs.end(), pred), subs.end());
}

}  // namespace

QORNotification::~QORNotification() = default;

QORMetaClass* QORNotification::MetaObject() {
  static QORMetaClass* meta =
      fct_RetrieveMetaObject("QORNotification", 0, QORBaseUnknown::MetaObject(), "QORNull",
                             "QORPlatform", sizeof(QORNotification));
  return meta;
}

QORMetaClass* QORNotification::GetMetaObject() const { return MetaObject(); }
const char* QORNotification::IsA() const { return GetMetaObject()->GetName(); }
int QORNotification::IsAKindOf(const char* className) const {
  return GetMetaObject()->IsAKindOf(className) ? 1 : 0;
}

QORPublisher::QORPublisher() = default;

QORPublisher::~QORPublisher() {
  RemoveIf([this](const Subscription& s) { return s.publisher == this; });
}

void QORPublisher::Dispatch(QORNotification* notification, const char* eventName) {
  if (!notification) return;
  std::vector<QORCallbackId> ids;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (const Subscription& s : Subscriptions())
      if (s.publisher == this && notification->IsAKindOf(s.className.c_str())) ids.push_back(s.id);
  }
  notification->AddRef();
  for (QORCallbackId id : ids) {
    QORNotificationHandler handler;
    void* clientData = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(g_mutex);
      auto& subs = Subscriptions();
      auto it = std::find_if(subs.begin(), subs.end(),
                             [id](const Subscription& s) { return s.id == id; });
      if (it == subs.end()) continue;  // removed by an earlier handler
      handler = it->handler;
      clientData = it->clientData;
    }
    handler(eventName ? eventName : "", this, notification, clientData, id);
  }
  notification->Release();
}

QORCallbackId AddCallback(QORBaseUnknown* subscriber, QORPublisher* publisher,
                          const char* className, QORNotificationHandler handler, void* clientData) {
  if (!subscriber || !publisher || !className || !handler) return 0;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  QORCallbackId id = g_nextId++;
  Subscriptions().push_back(
      Subscription{id, subscriber, publisher, className, std::move(handler), clientData});
  return id;
}

void RemoveSubscriberCallbacks(QORBaseUnknown* subscriber, QORPublisher* publisher) {
  if (!subscriber) return;
  RemoveIf([&](const Subscription& s) {
    return s.subscriber == subscriber && (!publisher || s.publisher == publisher);
  });
}

int QORCountSubscriberCallbacks(QORBaseUnknown* subscriber) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  int n = 0;
  for (const Subscription& s : Subscriptions())
    if (s.subscriber == subscriber) ++n;
  return n;
}
