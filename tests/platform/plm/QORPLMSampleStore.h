// The sample store of the PLM services' tests. The fixture lives outside an
// anonymous namespace so that the test files that share it share its suite.
#pragma once

#include <string>
#include <vector>

#include "QORStoreFixture.h"
#include "QORTestSupport.h"
#include "plm/QORPLMID.h"
#include "plm/QORPLMSpaceServices.h"

const char* const kRoot = "A0000000000000000000000000000001";
const char* const kPart = "A0000000000000000000000000000002";
const char* const kShape = "A0000000000000000000000000000003";
const char* const kWeb = "B0000000000000000000000000000001";
const char* const kAbsent = "C0000000000000000000000000000009";

// root --instance--> part --reference--> shape --instance--> root (a cycle),
// and one web object.
class PLMStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.AddObject(kRoot, "Product", "Assembly");
    db.AddObject(kPart, "Component", "Bracket");
    db.AddObject(kShape, "Representation", "Bracket shape");
    db.AddObject(kWeb, "Component", "Supplier part", "web");
    db.AddLink(kRoot, kPart, "instance", 1);
    db.AddLink(kPart, kShape, "reference", 1);
    db.AddLink(kShape, kRoot, "instance", 1);
  }

  static QORIPLMSpace* Space() {
    QORIPLMSpace* space = nullptr;
    EXPECT_HR(S_OK, QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                                            QORPLMSpaceServices::QorDuvra));
    return space;
  }

  static std::vector<std::string> SessionIds() { return QORSessionIds(); }

  static QORIAdpPLMIdentificator* Identificator(const char* id) {
    QORIAdpPLMIdentificator* identificator = nullptr;
    EXPECT_HR(S_OK, QORPLMID::GetAdpIdentificatorFromPLMID(QORPLMID(id), identificator));
    return identificator;
  }

  QORStoreFixture db;
};
