#include "exchange/QORGltfInfo.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace {

using json = nlohmann::json;
typedef std::array<double, 16> Matrix;  // column-major, as glTF writes it

const uint32_t kMagic = 0x46546C67;      // "glTF"
const uint32_t kChunkJson = 0x4E4F534A;  // "JSON"
const uint32_t kChunkBin = 0x004E4942;   // "BIN\0"
const int kModeTriangles = 4;

uint32_t ReadU32(const std::string& bytes, size_t at) {
  uint32_t v;
  memcpy(&v, bytes.data() + at, 4);  // GLB is little-endian, as is every host we build for
  return v;
}

Matrix Identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row)
      for (int k = 0; k < 4; ++k) r[c * 4 + row] += a[k * 4 + row] * b[c * 4 + k];
  return r;
}

double Number(const json& array, size_t i, double fallback) {
  if (!array.is_array() || i >= array.size() || !array[i].is_number()) return fallback;
  return array[i].get<double>();
}

// A node's local transform: its matrix, else T * R * S.
Matrix LocalTransform(const json& node) {
  if (node.contains("matrix")) {
    Matrix m = Identity();
    for (size_t i = 0; i < 16; ++i) m[i] = Number(node["matrix"], i, m[i]);
    return m;
  }
  const json empty;
  const json& t = node.contains("translation") ? node["translation"] : empty;
  const json& r = node.contains("rotation") ? node["rotation"] : empty;
  const json& s = node.contains("scale") ? node["scale"] : empty;
  double x = Number(r, 0, 0), y = Number(r, 1, 0), z = Number(r, 2, 0), w = Number(r, 3, 1);
  double sx = Number(s, 0, 1), sy = Number(s, 1, 1), sz = Number(s, 2, 1);
  Matrix m = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),     0,
              2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),     0,
              2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y), 0,
              Number(t, 0, 0),         Number(t, 1, 0),         Number(t, 2, 0),         1};
  for (int row = 0; row < 3; ++row) {
    m[0 * 4 + row] *= sx;
    m[1 * 4 + row] *= sy;
    m[2 * 4 + row] *= sz;
  }
  return m;
}

struct Box {
  double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                  std::numeric_limits<double>::max()};
  double hi[3] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                  std::numeric_limits<double>::lowest()};
  bool empty = true;
  void Add(const double p[3]) {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], p[i]);
      hi[i] = std::max(hi[i], p[i]);
    }
    empty = false;
  }
};

class GltfReader {
 public:
  GltfReader(const json& doc, uint64_t binSize) : _doc(doc), _binSize(binSize) {}

  bool Read(QORGltfInfo& info) {
    if (!_doc.is_object() || !_doc.contains("asset") || !_doc["asset"].is_object()) return false;
    const json& version = _doc["asset"].value("version", json());
    if (!version.is_string()) return false;
    info.version = version.get<std::string>();
    if (!CheckAccessors()) return false;
    const json& meshes = Array("meshes");
    info.meshes = static_cast<int>(meshes.size());
    info.allHaveNormals = info.allIndexed = true;
    for (const json& mesh : meshes) {
      if (!mesh.is_object() || !CountMesh(mesh, info)) return false;
    }
    if (info.primitives == 0) info.allHaveNormals = info.allIndexed = false;
    if (!PlaceMeshes()) return false;
    if (!_box.empty)
      for (int i = 0; i < 3; ++i) {
        info.bbox[i] = _box.lo[i];
        info.bbox[3 + i] = _box.hi[i];
      }
    return true;
  }

 private:
  const json& Array(const char* name) const {
    static const json empty = json::array();
    return _doc.contains(name) && _doc[name].is_array() ? _doc[name] : empty;
  }

  // Every accessor lies inside its buffer view, and every view inside a
  // buffer; the GLB's own buffer inside the BIN chunk.
  bool CheckAccessors() const {
    const json& buffers = Array("buffers");
    for (size_t i = 0; i < buffers.size(); ++i) {
      uint64_t length = buffers[i].value("byteLength", uint64_t(0));
      if (i == 0 && !buffers[i].contains("uri") && length > _binSize) return false;
    }
    const json& views = Array("bufferViews");
    for (const json& view : views) {
      uint64_t buffer = view.value("buffer", uint64_t(-1));
      if (buffer >= buffers.size()) return false;
      uint64_t end = view.value("byteOffset", uint64_t(0)) + view.value("byteLength", uint64_t(0));
      if (end > buffers[buffer].value("byteLength", uint64_t(0))) return false;
    }
    for (const json& accessor : Array("accessors")) {
      if (!accessor.contains("bufferView")) continue;
      uint64_t v = accessor.value("bufferView", uint64_t(-1));
      if (v >= views.size()) return false;
      uint64_t count = accessor.value("count", uint64_t(0));
      uint64_t size = ComponentSize(accessor.value("componentType", 0)) *
                      ComponentCount(accessor.value("type", std::string()));
      if (size == 0) return false;
      uint64_t stride = views[v].value("byteStride", uint64_t(0));
      uint64_t span = count == 0 ? 0 : (count - 1) * (stride ? stride : size) + size;
      if (accessor.value("byteOffset", uint64_t(0)) + span > views[v].value("byteLength", uint64_t(0)))
        return false;
    }
    return true;
  }

  static uint64_t ComponentSize(int type) {
    switch (type) {
      case 5120: case 5121: return 1;
      case 5122: case 5123: return 2;
      case 5125: case 5126: return 4;
      default: return 0;
    }
  }
  static uint64_t ComponentCount(const std::string& type) {
    if (type == "SCALAR") return 1;
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4" || type == "MAT2") return 4;
    if (type == "MAT3") return 9;
    if (type == "MAT4") return 16;
    return 0;
  }

  const json* Accessor(const json& index) const {
    const json& accessors = Array("accessors");
    if (!index.is_number_unsigned() || index.get<uint64_t>() >= accessors.size()) return nullptr;
    return &accessors[index.get<size_t>()];
  }

  bool CountMesh(const json& mesh, QORGltfInfo& info) {
    const json empty = json::array();
    const json& primitives = mesh.contains("primitives") ? mesh["primitives"] : empty;
    if (!primitives.is_array()) return false;
    for (const json& p : primitives) {
      if (!p.is_object() || !p.contains("attributes") || !p["attributes"].is_object()) return false;
      const json* position = p["attributes"].contains("POSITION")
                                 ? Accessor(p["attributes"]["POSITION"]) : nullptr;
      if (!position || !(*position).contains("min") || !(*position).contains("max")) return false;
      if (p.value("mode", kModeTriangles) != kModeTriangles) continue;
      const json* indices = p.contains("indices") ? Accessor(p["indices"]) : nullptr;
      if (p.contains("indices") && !indices) return false;
      uint64_t vertices = (indices ? *indices : *position).value("count", uint64_t(0));
      info.triangles += static_cast<long long>(vertices / 3);
      info.primitives += 1;
      info.allIndexed = info.allIndexed && indices;
      info.allHaveNormals = info.allHaveNormals && p["attributes"].contains("NORMAL");
    }
    return true;
  }

  // Adds the position boxes of each mesh under the transforms of the nodes
  // that show it, from the scene's roots down.
  bool PlaceMeshes() {
    const json& nodes = Array("nodes");
    std::vector<bool> isChild(nodes.size(), false);
    for (const json& node : nodes)
      for (const json& c : node.value("children", json::array()))
        if (c.is_number_unsigned() && c.get<uint64_t>() < nodes.size()) isChild[c.get<size_t>()] = true;
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!isChild[i] && !Place(i, Identity(), 0)) return false;
    return true;
  }

  bool Place(size_t index, const Matrix& parent, int depth) {
    const json& nodes = Array("nodes");
    if (depth > 64 || index >= nodes.size() || !nodes[index].is_object()) return false;
    const json& node = nodes[index];
    Matrix world = Multiply(parent, LocalTransform(node));
    if (node.contains("mesh")) {
      const json& meshes = Array("meshes");
      if (!node["mesh"].is_number_unsigned() || node["mesh"].get<uint64_t>() >= meshes.size()) return false;
      AddMeshBox(meshes[node["mesh"].get<size_t>()], world);
    }
    for (const json& c : node.value("children", json::array())) {
      if (!c.is_number_unsigned() || !Place(c.get<size_t>(), world, depth + 1)) return false;
    }
    return true;
  }

  void AddMeshBox(const json& mesh, const Matrix& m) {
    for (const json& p : mesh.value("primitives", json::array())) {
      const json* position = Accessor(p["attributes"]["POSITION"]);
      const json& lo = (*position)["min"];
      const json& hi = (*position)["max"];
      for (int corner = 0; corner < 8; ++corner) {
        double q[3];
        for (int i = 0; i < 3; ++i) q[i] = Number(corner & (1 << i) ? hi : lo, i, 0);
        double w[3];
        for (int row = 0; row < 3; ++row)
          w[row] = m[0 * 4 + row] * q[0] + m[1 * 4 + row] * q[1] + m[2 * 4 + row] * q[2] + m[12 + row];
        _box.Add(w);
      }
    }
  }

  const json& _doc;
  uint64_t _binSize;
  Box _box;
};

}  // namespace

HRESULT QORParseGltfInfo(const std::string& bytes, QORGltfInfo& info) {
  if (bytes.size() < 20 || ReadU32(bytes, 0) != kMagic || ReadU32(bytes, 4) != 2 ||
      ReadU32(bytes, 8) != bytes.size())
    return E_FAIL;
  uint64_t jsonLength = ReadU32(bytes, 12);
  if (ReadU32(bytes, 16) != kChunkJson || 20 + jsonLength > bytes.size()) return E_FAIL;
  uint64_t binSize = 0;
  size_t next = 20 + jsonLength;
  if (next + 8 <= bytes.size() && ReadU32(bytes, next + 4) == kChunkBin) {
    binSize = ReadU32(bytes, next);
    if (next + 8 + binSize > bytes.size()) return E_FAIL;
  }
  json doc = json::parse(bytes.begin() + 20, bytes.begin() + 20 + jsonLength, nullptr, false);
  if (doc.is_discarded()) return E_FAIL;
  QORGltfInfo read;
  try {
    if (!GltfReader(doc, binSize).Read(read)) return E_FAIL;
  } catch (const json::exception&) {
    return E_FAIL;  // a member of the wrong type
  }
  info = read;
  return S_OK;
}

HRESULT QORReadGltfInfo(const QORUnicodeString& path, QORGltfInfo& info) {
  std::ifstream in(path.ToUTF8(), std::ios::in | std::ios::binary);
  if (!in) return QORResultFromErrno(errno ? errno : ENOENT);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return QORResultFromErrno(EIO);
  return QORParseGltfInfo(bytes.str(), info);
}
