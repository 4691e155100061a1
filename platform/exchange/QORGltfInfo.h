// Reads back what a glTF 2.0 binary (GLB) file holds: its meshes, their
// triangles and the bounding box of their positions in scene coordinates.
// Used to report on a written visualization file and to check one.
// Thread safety: none needed; the call keeps no state.
#pragma once

#include <string>

#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

struct QOR_PLATFORM_EXPORT QORGltfInfo {
  std::string version;    // asset.version, "2.0" for a file we write
  int meshes = 0;         // entries of "meshes"
  int primitives = 0;     // triangle primitives over all meshes
  long long triangles = 0;
  bool allHaveNormals = false;  // every triangle primitive has NORMAL
  bool allIndexed = false;      // every triangle primitive has indices
  // xmin, ymin, zmin, xmax, ymax, zmax of the POSITION accessors' min/max
  // after each node's transform; all zero when there are no positions.
  double bbox[6] = {0, 0, 0, 0, 0, 0};
};

// Reads the GLB file at "path" into "info". Returns S_OK; the errno-based
// code when it cannot be read; E_FAIL (info untouched) when it is not a
// valid GLB 2.0: wrong magic, version or length, no JSON chunk first, JSON
// that does not parse, an accessor outside its buffer or the BIN chunk, a
// primitive without POSITION or with a POSITION lacking min/max.
QOR_PLATFORM_EXPORT HRESULT QORReadGltfInfo(const QORUnicodeString& path, QORGltfInfo& info);

// The same for GLB bytes in memory.
QOR_PLATFORM_EXPORT HRESULT QORParseGltfInfo(const std::string& bytes, QORGltfInfo& info);
