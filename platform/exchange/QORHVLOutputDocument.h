// The visualization output document ("QORHVLOutputDocument"): internal to the
// platform's exchange documents. See QORIExchangeOutputDocument.h for what it
// writes and how it tessellates.
#pragma once

#include <TopoDS_Shape.hxx>

#include "exchange/QORIExchangeOutputDocument.h"

class QORHVLOutputDocument : public QORImplements<QORIExchangeOutputDocument> {
 public:
  static const char* ClassName() { return "QORHVLOutputDocument"; }
  static QORMetaClass* MetaObject();
  QORMetaClass* GetMetaObject() const override { return MetaObject(); }

  HRESULT PrepareDocument() override;
  HRESULT SetOptions(const QORListValQORUnicodeString& names,
                     const QORListValQORUnicodeString& values) override;
  HRESULT GetOption(const QORUnicodeString& name, QORUnicodeString& value) override;
  HRESULT SetInputDocument(const QORIExchangeInputDocument_var& input) override;
  HRESULT WriteDocument(const QORUnicodeString& path) override;
  HRESULT CloseDocument() override;
  HRESULT GetTriangleCount(long long& count) override;

 private:
  bool _prepared = false;
  QORUnicodeString _usGeometryType;
  TopoDS_Shape _shape;
  QORUnicodeString _usPartPath;  // the input's part file, for the failure reasons
  long long _triangles = -1;
};

// Tessellates "shape" in place with the deflection rule of the output
// document and gives the number of triangles. Returns S_OK, or E_FAIL when
// the mesher fails or the shape has no extent.
HRESULT QORTessellateShape(const TopoDS_Shape& shape, long long& triangles);

// Writes the tessellated "shape" as glTF 2.0 binary to "path" (directly, no
// temporary file): one mesh per solid, faces outside solids as one more.
// Returns S_OK or E_FAIL.
HRESULT QORWriteGlb(const TopoDS_Shape& shape, const std::string& path);
