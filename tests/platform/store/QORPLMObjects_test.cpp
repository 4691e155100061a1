#include "store/QORPLMObjects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QORTestStores.h"
#include "QORTestSupport.h"
#include "store/QORPLMPackages.h"

namespace {

// A lookup of more identifiers than a database server is asked at once:
// every stored one is found exactly once under each position that asks for
// it, however far apart the positions lie, and the unknown ones not at all.
TEST(QORPLMObjects, LookUpManyFindsEachAskedPositionOnce) {
  const int kStored = 45000;
  QORTempDir dir;
  std::unique_ptr<QORPLMStore> store;
  ASSERT_HR(S_OK, QORPLMStore::Open(QORTestStoreName(dir), store)) << store->LastError();
  std::vector<std::string> stored = QORPLMStore::NewPhysicalIds(kStored);
  {
    std::unique_ptr<QORPLMPackageWriter> writer;
    ASSERT_HR(S_OK, QORPLMPackageWriter::Begin(*store, nullptr, "/pkg/rack.kvdx.xml", 0, writer));
    for (int i = 0; i < kStored; ++i)
      ASSERT_HR(S_OK, writer->AddObject(stored[i], i % 2 ? "Component" : "Product",
                                        "Rail " + std::to_string(i), "", "", "rail"));
    ASSERT_HR(S_OK, writer->Commit()) << store->LastError();
  }
  // Every stored identifier; the first ones again at the end, and unknown
  // ones in between.
  std::vector<std::string> asked = stored;
  std::vector<std::string> unknown = QORPLMStore::NewPhysicalIds(500);
  asked.insert(asked.begin() + 1000, unknown.begin(), unknown.end());
  asked.insert(asked.end(), stored.begin(), stored.begin() + 3);
  std::vector<int> found(asked.size(), 0);
  std::vector<std::string> types(asked.size());
  ASSERT_HR(S_OK, QORPLMLookUpObjects(
                      *store, asked.size(),
                      [&](size_t i, char* digits) { memcpy(digits, asked[i].data(), 32); },
                      [&](size_t i, const std::string& type, const std::string& origin) {
                        ++found[i];
                        types[i] = type;
                        EXPECT_EQ("package", origin);
                      }))
      << store->LastError();
  for (size_t i = 0; i < asked.size(); ++i) {
    bool isUnknown = i >= 1000 && i < 1500;
    ASSERT_EQ(isUnknown ? 0 : 1, found[i]) << "position " << i;
  }
  EXPECT_EQ("Product", types[0]);
  EXPECT_EQ("Component", types[asked.size() - 2]);
}

}  // namespace
