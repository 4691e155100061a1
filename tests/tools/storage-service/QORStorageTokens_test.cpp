// The CSRF tokens held in memory: lifetime and the caps that bound them.
#include "QORStorageTokens.h"

#include <gtest/gtest.h>

namespace {

const int64_t kNow = 1000000;

bool Alive(QORCsrfTokens& tokens, const std::string& token, int64_t now = kNow) {
  std::string context;
  int64_t expires = 0;
  return tokens.Find(token, now, context, expires);
}

TEST(StorageTokensTest, ATokenKnowsItsContextUntilItExpires) {
  QORCsrfTokens tokens(60, 100, 10);
  std::string token = tokens.Issue("A.B.C", kNow);
  std::string context;
  int64_t expires = 0;
  ASSERT_TRUE(tokens.Find(token, kNow + 59, context, expires));
  EXPECT_EQ("A.B.C", context);
  EXPECT_EQ(kNow + 60, expires);
  EXPECT_FALSE(Alive(tokens, token, kNow + 60));
  EXPECT_FALSE(Alive(tokens, "0123", kNow));

  // Expired tokens are dropped as new ones are issued.
  tokens.Issue("A.B.C", kNow + 1);
  EXPECT_EQ(2u, tokens.Size());
  tokens.Issue("D.E.F", kNow + 61);
  EXPECT_EQ(1u, tokens.Size());
}

TEST(StorageTokensTest, TheOldestMakeWayPerContextAndInAll) {
  QORCsrfTokens tokens(60, 5, 3);
  std::string a1 = tokens.Issue("A", kNow), b1 = tokens.Issue("B", kNow);
  std::string a2 = tokens.Issue("A", kNow), a3 = tokens.Issue("A", kNow);
  std::string a4 = tokens.Issue("A", kNow);  // the fourth of A drops A's first
  EXPECT_FALSE(Alive(tokens, a1));
  EXPECT_TRUE(Alive(tokens, b1));
  EXPECT_EQ(4u, tokens.Size());

  std::string c1 = tokens.Issue("C", kNow);
  std::string c2 = tokens.Issue("C", kNow);  // the sixth in all drops the oldest: B's
  EXPECT_FALSE(Alive(tokens, b1));
  for (const std::string& t : {a2, a3, a4, c1, c2}) EXPECT_TRUE(Alive(tokens, t));
  EXPECT_EQ(5u, tokens.Size());

  // A context that lost its only token gets new ones as before.
  std::string b2 = tokens.Issue("B", kNow);
  EXPECT_TRUE(Alive(tokens, b2));
  EXPECT_FALSE(Alive(tokens, a2));
}

}  // namespace
