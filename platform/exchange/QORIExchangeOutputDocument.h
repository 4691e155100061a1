// The output document of the data-exchange framework: it takes the content
// of an input document, tessellates it and writes the visualization file.
//
// Create it by class name with QORInstantiateComponent("QORHVLOutputDocument",
// IID_QORIExchangeOutputDocument, ...). Use: PrepareDocument, SetOptions,
// SetInputDocument, WriteDocument, CloseDocument. The operations below keep
// their order: callers may rely on the position of each one.
//
// The file written is glTF 2.0 binary (GLB): one mesh per solid of the
// content (faces outside any solid make one more mesh), each with one
// triangle primitive holding positions, normals and indices, in the
// content's own units and axes. Tessellation uses OpenCASCADE's incremental
// mesher, in parallel, with a linear deflection of
// kQORTessellationRelativeDeflection times the diagonal of the content's
// bounding box and an angular deflection of kQORTessellationAngularDeflection
// radians, so a finer part gets a finer mesh and no part gets millions of
// triangles by accident.
// Thread safety: one document is used by one thread at a time.
#pragma once

#include "component/QORBaseUnknown.h"
#include "exchange/QORIExchangeInputDocument.h"
#include "system/QORList.h"
#include "system/QORUnicodeString.h"

constexpr double kQORTessellationRelativeDeflection = 0.001;
constexpr double kQORTessellationAngularDeflection = 0.5;

QOR_DECLARE_IID(QORIExchangeOutputDocument);

class QOR_PLATFORM_EXPORT QORIExchangeOutputDocument : public QORBaseUnknown {
 public:
  static const QORIID& IID() { return IID_QORIExchangeOutputDocument; }

  // 1. Prepares an empty document with the default options
  // ("Geometry_type" = "Tessellated"). Returns S_OK. Calling it again starts
  // over.
  virtual HRESULT PrepareDocument() = 0;

  // 2. Sets options: names[i] takes values[i]. The one option is
  // "Geometry_type", whose one value is "Tessellated". Returns S_OK;
  // E_INVALIDARG (nothing set) for lists of different sizes, an unknown
  // name or an unknown value; E_UNEXPECTED before PrepareDocument.
  virtual HRESULT SetOptions(const QORListValQORUnicodeString& names,
                             const QORListValQORUnicodeString& values) = 0;

  // 3. The value of option "name". Returns S_OK, E_INVALIDARG (output
  // untouched) for an unknown name, E_UNEXPECTED before PrepareDocument.
  virtual HRESULT GetOption(const QORUnicodeString& name, QORUnicodeString& value) = 0;

  // 4. Takes the content of "input" (sharing it; the input may be closed
  // afterwards). Returns S_OK; E_INVALIDARG for a null input or one that is
  // not a document of this framework; E_FAIL when the input has no content;
  // E_UNEXPECTED before PrepareDocument.
  virtual HRESULT SetInputDocument(const QORIExchangeInputDocument_var& input) = 0;

  // 5. Tessellates the content and writes the visualization file at
  // "path", through a temporary file in the same folder renamed into place:
  // on failure the path holds what it held before. Returns S_OK;
  // E_INVALIDARG for an empty path; E_UNEXPECTED before PrepareDocument or
  // without input; E_FAIL when the content gives no triangle (it holds no
  // face, only edges or points, or its faces are degenerate; the reason says
  // what it holds) or the writer fails; the errno-based code when the
  // temporary file cannot be made or renamed.
  virtual HRESULT WriteDocument(const QORUnicodeString& path) = 0;

  // 6. Drops the options and the input's content. Returns S_OK.
  virtual HRESULT CloseDocument() = 0;

  // 7. Number of triangles of the last file written. Returns S_OK, or
  // S_FALSE (output untouched) when nothing was written yet.
  virtual HRESULT GetTriangleCount(long long& count) = 0;
};
typedef QORSmartPtr<QORIExchangeOutputDocument> QORIExchangeOutputDocument_var;
