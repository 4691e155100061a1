// The fixture itself: the service starts, gives its URL, restarts on the
// same store and is gone after Stop.
#include "QORStorageServiceFixture.h"

#include <signal.h>

TEST(QORStorageServiceFixtureTest, StartsRestartsAndStops) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  EXPECT_EQ(0u, service.Url().find("http://127.0.0.1:"));
  QORTestHttpAnswer list = QORTestHttp({"GET", service.Url("/environment/list")});
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(200, list.status);

  std::string first = service.Url();
  ASSERT_TRUE(service.Restart()) << service.Error();
  EXPECT_TRUE(QORTestHttp({"GET", service.Url("/environment/list")}).ok);

  EXPECT_EQ(0, service.Stop());
  EXPECT_FALSE(service.Started());
  EXPECT_FALSE(QORTestHttp({"GET", first + "/environment/list", {}, "", 2000}).ok);
}

TEST(QORStorageServiceFixtureTest, BadOptionGivesAClearError) {
  QORStorageServiceFixture service({"--no-such-option"});
  EXPECT_FALSE(service.Started());
  EXPECT_NE(std::string::npos, service.Error().find("unknown option --no-such-option"));
}
