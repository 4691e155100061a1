#include "system/QORList.h"

#include <gtest/gtest.h>

#include <string>

#include "system/QORBinary.h"
#include "system/QORUnicodeString.h"

namespace {

TEST(QORListVal, PositionsRunFromOne) {
  QORListValQORUnicodeString list;
  EXPECT_TRUE(list.IsEmpty());
  list.Append("a");
  list << QORUnicodeString("b") << QORUnicodeString("c");
  ASSERT_EQ(3, list.Size());
  EXPECT_STREQ("a", list[1].ConvertToChar());
  EXPECT_STREQ("c", list[3].ConvertToChar());
  EXPECT_EQ(2, list.Locate("b"));
  EXPECT_EQ(0, list.Locate("z")) << "0 means absent";

  list.RemovePosition(1);
  ASSERT_EQ(2, list.Size());
  EXPECT_STREQ("b", list[1].ConvertToChar());
  list[2] = "changed";
  EXPECT_STREQ("changed", list[2].ConvertToChar());
  list.RemoveAll();
  EXPECT_EQ(0, list.Size());
}

TEST(QORListValDeathTest, AnIndexOutOfRangeIsAFatalError) {
  QORListVal<int> list;
  list.Append(7);
  list.Append(8);
  EXPECT_DEATH((void)list[0], "list index 0 out of range 1..2");
  EXPECT_DEATH((void)list[3], "list index 3 out of range 1..2");
  EXPECT_DEATH(list.RemovePosition(-1), "list index -1 out of range 1..2");
  QORListVal<int> empty;
  EXPECT_DEATH((void)empty[1], "list index 1 out of range 1..0");
}

TEST(QORListPtr, HoldsPointersFromOne) {
  int a = 1, b = 2;
  QORListPtr<int> list;
  list.Append(&a);
  list.Append(&b);
  EXPECT_EQ(&a, list[1]);
  EXPECT_EQ(&b, list[2]);
  EXPECT_EQ(2, list.Locate(&b));
  EXPECT_EQ(0, list.Locate(nullptr));
  list.RemovePosition(1);
  EXPECT_EQ(&b, list[1]);
  EXPECT_DEATH((void)list[2], "list index 2 out of range 1..1");
}

TEST(QORBinary, GrowsAndKeepsBytes) {
  QORBinary bytes;
  EXPECT_TRUE(bytes.IsEmpty());
  bytes.Append("ab\0c", 4);
  bytes.Append(nullptr, 0);
  QORBinary more("xyz", 3);
  bytes.Append(more);
  ASSERT_EQ(7u, bytes.GetSize());
  EXPECT_EQ(std::string("ab\0cxyz", 7),
            std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize()));
  bytes.Assign("q", 1);
  EXPECT_EQ(QORBinary("q", 1), bytes);
}

}  // namespace
