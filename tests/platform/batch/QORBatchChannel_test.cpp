// The monitor's and the batch server's messages: fields of any text, one line
// each.
#include "batch/QORBatchChannel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QORBatchChannelTest, MessagesCarryAnyTextInTheirFields) {
  const QORBatchMessage kMessages[] = {
      {"task", "ABC", "/home/a user/100% done\nx.xml", "1"},
      {"end", "", "0"},
      {"status"},
  };
  for (const QORBatchMessage& m : kMessages) {
    std::string line = QORBatchEncodeMessage(m);
    SCOPED_TRACE(line);
    // The first newline found must be the last character. The newline inside the first message's
    // path therefore has to leave the encoder escaped, or one message would be read as two lines.
    ASSERT_EQ(line.size() - 1, line.find('\n'));
    QORBatchMessage back;
    ASSERT_TRUE(QORBatchDecodeMessage(line.substr(0, line.size() - 1), back));
    EXPECT_EQ(m, back);
  }
  EXPECT_EQ("task /a%20b%25%0A 1\n", QORBatchEncodeMessage({"task", "/a b%\n", "1"}));
  QORBatchMessage back;
  // An escape needs two hex digits after the percent sign: "%2" stops one short, and "zz" are not
  // hex digits.
  EXPECT_FALSE(QORBatchDecodeMessage("end %2", back));
  EXPECT_FALSE(QORBatchDecodeMessage("end %zz", back));
}

}  // namespace
