// PLMIDCompletion and GetPLMIDs over the store, with a navigation backend
// that counts the calls and the identifiers asked for.
#include <gtest/gtest.h>

#include "QORIdentificationTestSupport.h"
#include "navigation/QORKDRNavPLMServices.h"

namespace {

const char* const kWeb = "B0000000000000000000000000000001";
const char* const kWebLower = "b0000000000000000000000000000001";
const char* const kPackage = "A0000000000000000000000000000001";
const char* const kAbsent = "C0000000000000000000000000000009";

class CountingNavigation : public QORKDRNavPLMServicesBackend {
 public:
  CountingNavigation() : _old(QORKDRNavPLMServices::SetBackendForTests(this)) {}
  ~CountingNavigation() override { QORKDRNavPLMServices::SetBackendForTests(_old); }
  HRESULT GetPLMIDFromPhysicalID(int scope, QOROmxOHMap<QORPLMID_Any, QORPLMID>& map) override {
    ++calls;
    lastScope = scope;
    keys += map.Size();
    if (FAILED(fail)) return fail;
    return QORKDRNavPLMServices::StoreBackend().GetPLMIDFromPhysicalID(scope, map);
  }
  int calls = 0;
  int keys = 0;
  int lastScope = 0;
  HRESULT fail = S_OK;

 private:
  QORKDRNavPLMServicesBackend* _old;
};

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.AddObject(kWeb, "Component", "Supplier part", "web");
    db.AddObject(kPackage, "Product", "Assembly", "package");
  }
  QORStoreFixture db;
  CountingNavigation navigation;
  QORTyxHelper helper;
};

TEST_F(CompletionTest, Table) {
  const std::string null = "QORPLMID_Null";
  struct Case {
    const char* label;
    std::vector<const char*> before;  // already in the output list
    std::vector<const char*> input;
    std::vector<std::string> output;
    int calls;
    int keys;
  };
  const Case kCases[] = {
      {"web and package objects in order", {}, {kPackage, kWeb}, {kPackage, kWeb}, 1, 2},
      {"duplicates resolved once", {}, {kWeb, kPackage, kWeb}, {kWeb, kPackage, kWeb}, 1, 2},
      {"unparsable text keeps its place", {}, {"not-an-id", kWeb, ""}, {null, kWeb, null}, 1, 1},
      {"no text parses: no lookup", {}, {"x", "y"}, {null, null}, 0, 0},
      {"lower case prints differently", {}, {kWebLower}, {null}, 1, 1},
      {"lower and upper share one key", {}, {kWebLower, kWeb}, {null, kWeb}, 1, 1},
      {"object not in the store", {}, {kAbsent, kWeb}, {null, kWeb}, 1, 2},
      {"earlier entries stay in front", {kPackage}, {kWeb}, {kPackage, kWeb}, 1, 1},
      {"empty input: nothing asked", {kPackage}, {}, {kPackage}, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    navigation.calls = navigation.keys = 0;
    QORListValQORPLMID plmids;
    for (const char* b : c.before) plmids.Append(QORPLMID(b));
    QORListValQORUnicodeString input;
    for (const char* text : c.input) input.Append(QORUnicodeString(text));
    QORCaptureStdout capture;
    EXPECT_HR(S_OK, helper.PLMIDCompletion(input, plmids));
    EXPECT_EQ("", capture.Take());  // nothing is traced
    std::vector<std::string> output;
    for (int i = 1; i <= plmids.Size(); ++i) output.push_back(plmids[i].ToString().ToUTF8());
    EXPECT_EQ(c.output, output);
    EXPECT_EQ(c.calls, navigation.calls);
    EXPECT_EQ(c.keys, navigation.keys);
    if (c.calls) {
      EXPECT_EQ(3, navigation.lastScope);
    }
  }
}

TEST_F(CompletionTest, ResolvedPLMIDsCarryTheObjectType) {
  QORListValQORUnicodeString input;
  input.Append(QORUnicodeString(kWeb));
  QORListValQORPLMID plmids;
  ASSERT_HR(S_OK, helper.PLMIDCompletion(input, plmids));
  ASSERT_EQ(1, plmids.Size());
  EXPECT_EQ("Component", plmids[1].Type());
}

TEST_F(CompletionTest, ANavigationFailureIsNotReported) {
  navigation.fail = E_ACCESSDENIED;
  QORListValQORUnicodeString input;
  input.Append(QORUnicodeString(kWeb));
  QORListValQORPLMID plmids;
  EXPECT_HR(S_OK, helper.PLMIDCompletion(input, plmids));
  ASSERT_EQ(1, plmids.Size());
  EXPECT_TRUE(plmids[1].IsNull());
}

TEST_F(CompletionTest, GetPLMIDsWritesUnderThePrintedForm) {
  QOROmxOMap<QORUnicodeString, QORPLMID> map;
  map.Insert(QORUnicodeString(kWebLower), QORPLMID_Null);
  map.Insert(QORUnicodeString("junk"), QORPLMID_Null);
  EXPECT_HR(S_OK, QORTyxHelperTestAccess::GetPLMIDs(helper, map));
  EXPECT_EQ(3, map.Size());  // the printed form was added as a key
  EXPECT_TRUE(map.Require(QORUnicodeString(kWebLower)).IsNull());
  EXPECT_EQ(kWeb, map.Require(QORUnicodeString(kWeb)).PhysicalId());
  EXPECT_TRUE(map.Require(QORUnicodeString("junk")).IsNull());
}

}  // namespace
