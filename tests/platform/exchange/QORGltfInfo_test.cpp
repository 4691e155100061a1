// QORParseGltfInfo: what the visualization summary reads back from a GLB,
// and the damaged files it must refuse rather than misreport.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "QORTestSupport.h"
#include "exchange/QORGltfInfo.h"

namespace {

// Writes the lowest byte first, the byte order GLB uses for its numbers: 48 goes out as the bytes
// 48, 0, 0, 0.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A GLB of "json" (padded with blanks) and a BIN chunk of "binSize" zero bytes.
std::string Glb(std::string json, uint32_t binSize) {
  while (json.size() % 4) json.push_back(' ');
  std::string out = "glTF";
  PutU32(out, 2);
  // The total counts the 12-byte header, two chunk headers of 8 bytes and both payloads. The json
  // was padded first, so its size here is the padded one.
  PutU32(out, static_cast<uint32_t>(12 + 8 + json.size() + 8 + binSize));
  PutU32(out, static_cast<uint32_t>(json.size()));
  out += "JSON" + json;
  PutU32(out, binSize);
  out += std::string("BIN\0", 4) + std::string(binSize, '\0');
  return out;
}

// One mesh of 3 positions and 3 indices (one triangle), shown by "nodes".
std::string Triangle(const std::string& nodes) {
  // Three positions of three 4-byte floats fill 36 bytes and three 4-byte indices fill 12, hence
  // the 48 bytes that callers pass as "binSize". Those bytes are all zero, so an expected box can
  // only come from the accessor's min and max.
  return R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":48}],
    "bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":12}],
    "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,2,3]},
                 {"bufferView":1,"componentType":5125,"count":3,"type":"SCALAR"}],
    "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],
    "nodes":)" + nodes + "}";
}

TEST(GltfInfo, PlacesMeshesUnderTheirNodes) {
  struct Case {
    const char* label;
    std::string nodes;
    double bbox[6];
  };
  // In the parent case the child's shift applies before the parent's scale: x runs from (0+1)*2=2
  // to (1+1)*2=4. The matrix is stored by columns, so the quarter turn maps (x, y) to (-y, x), and
  // y from 0 to 2 becomes x from -2 to 0.
  const Case kCases[] = {
      {"no transform", R"([{"mesh":0}])", {0, 0, 0, 1, 2, 3}},
      {"translation", R"([{"mesh":0,"translation":[10,0,-1]}])", {10, 0, -1, 11, 2, 2}},
      {"parent scale, child translation",
       R"([{"children":[1],"scale":[2,2,2]},{"mesh":0,"translation":[1,0,0]}])", {2, 0, 0, 4, 4, 6}},
      {"matrix: quarter turn about z", R"([{"mesh":0,"matrix":[0,1,0,0,-1,0,0,0,0,0,1,0,0,0,0,1]}])",
       {-2, 0, 0, 0, 1, 3}},
      {"shown twice", R"([{"mesh":0},{"mesh":0,"translation":[5,0,0]}])", {0, 0, 0, 6, 2, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORGltfInfo info;
    ASSERT_HR(S_OK, QORParseGltfInfo(Glb(Triangle(c.nodes), 48), info));
    // A mesh shown by two nodes still counts once, as do its triangles; only the box grows to
    // cover both places.
    EXPECT_EQ(1, info.meshes);
    EXPECT_EQ(1, info.triangles);
    EXPECT_TRUE(info.allIndexed);
    EXPECT_FALSE(info.allHaveNormals);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(c.bbox[i], info.bbox[i], 1e-12) << "coordinate " << i;
  }
}

TEST(GltfInfo, RefusesDamagedFiles) {
  const std::string good = Glb(Triangle(R"([{"mesh":0}])"), 48);
  std::string wrongMagic = good;
  wrongMagic[0] = 'x';
  std::string version1 = good;
  version1[4] = 1;
  std::string binFirst = good;
  // Byte 16 is where the type of the first chunk stands, after the 12-byte header and the chunk's
  // length.
  binFirst.replace(16, 4, std::string("BIN\0", 4));
  std::string pastView = Triangle(R"([{"mesh":0}])");
  // Searching with the VEC3 type picks the position accessor, since the index accessor has the
  // same count. The result asks for more than the 36 bytes of its view.
  pastView.replace(pastView.find(R"("count":3,"type":"VEC3")"), 8, R"("count":4)");
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"wrong magic", wrongMagic},
      {"version 1", version1},
      {"length field larger than the file", good.substr(0, good.size() - 4)},
      {"BIN chunk first", binFirst},
      {"JSON that does not parse", Glb("{\"asset\":", 0)},
      {"no asset", Glb(R"({"meshes":[]})", 0)},
      {"buffer larger than the BIN chunk", Glb(Triangle(R"([{"mesh":0}])"), 40)},
      {"accessor past its view", Glb(pastView, 48)},
      {"node naming a missing mesh", Glb(Triangle(R"([{"mesh":3}])"), 48)},
      {"member of the wrong type", Glb(Triangle(R"([{"mesh":"zero"}])"), 48)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORGltfInfo info;
    // A refused file must leave the caller's info alone, which this odd value shows.
    info.triangles = 77;
    EXPECT_HR(E_FAIL, QORParseGltfInfo(c.bytes, info));
    EXPECT_EQ(77, info.triangles);
  }
}

}  // namespace
