// The batch event watcher on its own: its meta-class, its subscription and
// the UUID it keeps. What it makes of the monitor's notifications shows in
// the batch task's and the batch server's tests.
#include "batch/QORKVDXImportEventWatcher.h"

#include "QORTyxBatchTestSupport.h"

namespace {

TEST(WatcherTest, MetaClassAndUuid) {
  int flag = 0;
  QORCaptureStdout capture;
  QORKVDXImportEventWatcher watcher(&flag, false);
  EXPECT_EQ(1, QORCountSubscriberCallbacks(&watcher));
  EXPECT_STREQ("QORKVDXImportEventWatcher", watcher.IsA());
  EXPECT_EQ(1, watcher.IsAKindOf("QORBaseUnknown"));
  EXPECT_EQ(0, watcher.IsAKindOf("QORNotification"));
  QORMetaClass* meta = watcher.GetMetaObject();
  EXPECT_EQ(1, meta->GetKind());
  EXPECT_EQ(QORBaseUnknown::MetaObject(), meta->GetBase());
  EXPECT_STREQ("QORPLMOrvane", meta->GetModule());
  EXPECT_EQ(sizeof(QORKVDXImportEventWatcher), meta->GetInstanceSize());
  EXPECT_EQ(99, watcher.GetReturnCode());
  EXPECT_STREQ("", watcher.GetBatchUuid());
  watcher.SetBatchUuid(nullptr);
  EXPECT_STREQ("", watcher.GetBatchUuid());
  // A text longer than a UUID is cut, never left without its terminator.
  watcher.SetBatchUuid("0123456789ABCDEF0123456789ABCDEFXYZ");
  EXPECT_STREQ("0123456789ABCDEF0123456789ABCDEF", watcher.GetBatchUuid());
}

}  // namespace
