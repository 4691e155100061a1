// PLM identifiers: their text, and the identificators that carry them.
#include <gtest/gtest.h>

#include "QORTestSupport.h"
#include "plm/QORPLMID.h"

namespace {

const char* const kRoot = "A0000000000000000000000000000001";

TEST(PLMIDText, FromStringAndToString) {
  struct Case {
    const char* label;
    const char* text;
    HRESULT hr;
    const char* printed;
  };
  const Case kCases[] = {
      {"upper-case digits print as given", "0123456789ABCDEF0123456789ABCDEF", S_OK,
       "0123456789ABCDEF0123456789ABCDEF"},
      {"lower-case digits parse but print in upper case", "0123456789abcdef0123456789abcdef", S_OK,
       "0123456789ABCDEF0123456789ABCDEF"},
      {"too short", "0123456789ABCDEF0123456789ABCDE", E_INVALIDARG, ""},
      {"too long", "0123456789ABCDEF0123456789ABCDEF0", E_INVALIDARG, ""},
      {"not hexadecimal", "0123456789ABCDEF0123456789ABCDEG", E_INVALIDARG, ""},
      {"blank around", " 0123456789ABCDEF0123456789ABCDE", E_INVALIDARG, ""},
      {"empty", "", E_INVALIDARG, ""},
      {"all zero parses to the null identifier", "00000000000000000000000000000000", S_OK, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORPLMID_Any any;
    EXPECT_HR(c.hr, any.FromString(QORUnicodeString(c.text)));
    EXPECT_EQ(c.printed, any.ToString().ToUTF8());
    EXPECT_EQ(std::string(c.printed).empty(), any.IsNull());
  }
  // A failed parse clears what an earlier one left.
  QORPLMID_Any any;
  any.FromString(QORUnicodeString(kRoot));
  any.FromString(QORUnicodeString("nonsense"));
  EXPECT_TRUE(any.IsNull());

  EXPECT_EQ("QORPLMID_Null", QORPLMID_Null.ToString().ToUTF8());
  EXPECT_EQ(kRoot, QORPLMID(kRoot, "Product").ToString().ToUTF8());
  EXPECT_EQ(QORPLMID(kRoot, "Product"), QORPLMID(kRoot));
}

TEST(PLMIDText, IdentificatorCarriesItsPLMID) {
  QORIAdpPLMIdentificator* identificator = nullptr;
  EXPECT_HR(E_INVALIDARG, QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID_Null, identificator));
  EXPECT_EQ(nullptr, identificator);
  ASSERT_HR(S_OK,
            QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(kRoot, "Product"), identificator));
  EXPECT_EQ(1u, identificator->RefCount());
  QORPLMID plmid;
  EXPECT_HR(S_OK, QORPLMID::GetPLMIDFromAdpIdentificator(identificator, plmid));
  EXPECT_EQ(kRoot, plmid.PhysicalId());
  EXPECT_EQ("Product", plmid.Type());
  EXPECT_STREQ("QORAdpPLMIdentificator", identificator->GetImpl(0)->IsA());
  identificator->Release();
  EXPECT_HR(E_INVALIDARG, QORPLMID::GetPLMIDFromAdpIdentificator(nullptr, plmid));
}

}  // namespace
