// Notifications and their subscriptions. A publisher delivers a
// notification to every handler subscribed to its class (or a base class),
// on the thread that dispatches it.
// Thread safety: subscriptions and dispatch are for one thread at a time.
#pragma once

#include <functional>
#include <string>

#include "component/QORBaseUnknown.h"

class QOR_PLATFORM_EXPORT QORNotification : public QORBaseUnknown {
 public:
  QORMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  static QORMetaClass* MetaObject();
  static const char* ClassName() { return "QORNotification"; }

 protected:
  ~QORNotification() override;
};

typedef int QORCallbackId;
class QORPublisher;

// A handler: event name, publisher, notification, client data, callback id.
typedef std::function<void(const char*, QORPublisher*, QORNotification*, void*, QORCallbackId)>
    QORNotificationHandler;

class QOR_PLATFORM_EXPORT QORPublisher : public QORBaseUnknown {
 public:
  QORPublisher();

  // Calls every live handler whose class "notification" is a kind of, in the
  // order of subscription. A handler removed (or whose subscriber is
  // destroyed) during the dispatch is not called.
  void Dispatch(QORNotification* notification, const char* eventName = "");

 protected:
  ~QORPublisher() override;
};

// Subscribes "handler" of "subscriber" to notifications of "className" from
// "publisher". Returns the callback's identifier (positive), or 0 when an
// argument is null.
QOR_PLATFORM_EXPORT QORCallbackId AddCallback(QORBaseUnknown* subscriber, QORPublisher* publisher,
                                              const char* className, QORNotificationHandler handler,
                                              void* clientData);

// The same with a member function of the subscriber.
template <class S>
QORCallbackId AddCallback(S* subscriber, QORPublisher* publisher, const char* className,
                          void (S::*method)(const char*, QORPublisher*, QORNotification*, void*,
                                            QORCallbackId),
                          void* clientData) {
  return AddCallback(
      static_cast<QORBaseUnknown*>(subscriber), publisher, className,
      [subscriber, method](const char* e, QORPublisher* p, QORNotification* n, void* d,
                           QORCallbackId id) { (subscriber->*method)(e, p, n, d, id); },
      clientData);
}

// Removes every subscription of "subscriber" to "publisher" (to every
// publisher when "publisher" is null).
QOR_PLATFORM_EXPORT void RemoveSubscriberCallbacks(QORBaseUnknown* subscriber,
                                                   QORPublisher* publisher);

// Number of live subscriptions of "subscriber" (for tests).
QOR_PLATFORM_EXPORT int QORCountSubscriberCallbacks(QORBaseUnknown* subscriber);
