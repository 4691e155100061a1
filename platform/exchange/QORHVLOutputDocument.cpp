#include "exchange/QORHVLOutputDocument.h"

#include <sys/stat.h>
#include <unistd.h>

#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Builder.hxx>
#include <BRep_Tool.hxx>
#include <Bnd_Box.hxx>
#include <Message_ProgressRange.hxx>
#include <Poly_Triangulation.hxx>
#include <RWGltf_CafWriter.hxx>
#include <Standard_Failure.hxx>
#include <TColStd_IndexedDataMapOfStringString.hxx>
#include <TDF_Label.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Compound.hxx>
#include <TopoDS_Face.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "exchange/QORBRepInputDocument.h"
#include "system/QORFailureReasons.h"

namespace {

const char kGeometryType[] = "Geometry_type";
const char kTessellated[] = "Tessellated";

// The solids of "shape", then the faces that lie in none of them as one
// compound (null when there are none).
void SplitIntoParts(const TopoDS_Shape& shape, std::vector<TopoDS_Shape>& solids,
                    TopoDS_Shape& looseFaces) {
  TopTools_IndexedMapOfShape facesInSolids;
  for (TopExp_Explorer s(shape, TopAbs_SOLID); s.More(); s.Next()) {
    solids.push_back(s.Current());
    for (TopExp_Explorer f(s.Current(), TopAbs_FACE); f.More(); f.Next())
      facesInSolids.Add(f.Current());
  }
  BRep_Builder builder;
  TopoDS_Compound loose;
  bool any = false;
  for (TopExp_Explorer f(shape, TopAbs_FACE); f.More(); f.Next()) {
    if (facesInSolids.Contains(f.Current())) continue;
    if (!any) builder.MakeCompound(loose);
    builder.Add(loose, f.Current());
    any = true;
  }
  if (any) looseFaces = loose;
}

// A temporary file beside "target"; its name is written to "temp". The
// writer keeps its binary data in a side file named after the path without
// its last extension, so the unique part comes before a fixed ".glb": two
// conversions in one folder never share that side file.
HRESULT MakeTemporaryBeside(const std::string& target, std::string& temp) {
  temp = target + ".tmpXXXXXX.glb";
  int fd = mkstemps(&temp[0], 4);
  if (fd < 0) return QORResultFromErrno(errno);
  close(fd);
  return S_OK;
}

// "1 edge", "3 edges".
std::string Count(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int Distinct(const TopoDS_Shape& shape, TopAbs_ShapeEnum kind) {
  TopTools_IndexedMapOfShape map;
  TopExp::MapShapes(shape, kind, map);
  return map.Extent();
}

// What a shape without faces holds, in words: "2 edges in 1 wire (a wire
// frame or a sketch)", "3 vertices (points only)".
std::string WhatHoldsNoFace(const TopoDS_Shape& shape) {
  int edges = Distinct(shape, TopAbs_EDGE), wires = Distinct(shape, TopAbs_WIRE);
  if (edges == 0)
    return Count(Distinct(shape, TopAbs_VERTEX), "vertex", "vertices") + " (points only)";
  std::string what = Count(edges, "edge", "edges");
  if (wires > 0) what += " in " + Count(wires, "wire", "wires");
  return what + " (a wire frame or a sketch)";
}

// Keeps why no visualization can be made of "part", and gives E_FAIL.
HRESULT NoVisualization(const QORUnicodeString& part, const std::string& why) {
  QORFailureReasons::Record(
      QorFailureExchange, E_FAIL,
      "no visualization can be made of the part file " + part.ToUTF8() + ": " + why);
  return E_FAIL;
}

}  // namespace

HRESULT QORTessellateShape(const TopoDS_Shape& shape, long long& triangles) {
  try {
    Bnd_Box bounds;
    BRepBndLib::Add(shape, bounds);
    if (bounds.IsVoid()) return E_FAIL;
    double diagonal = std::sqrt(bounds.SquareExtent());
    if (!(diagonal > 0.0)) return E_FAIL;
    BRepMesh_IncrementalMesh mesher(shape, kQORTessellationRelativeDeflection * diagonal,
                                    /*isRelative=*/Standard_False,
                                    kQORTessellationAngularDeflection,
                                    /*isInParallel=*/Standard_True);
    if (!mesher.IsDone()) return E_FAIL;
    long long count = 0;
    for (TopExp_Explorer f(shape, TopAbs_FACE); f.More(); f.Next()) {
      TopLoc_Location location;
      Handle(Poly_Triangulation) mesh =
          BRep_Tool::Triangulation(TopoDS::Face(f.Current()), location);
      if (!mesh.IsNull()) count += mesh->NbTriangles();
    }
    triangles = count;
    return S_OK;
  } catch (const Standard_Failure&) {
    return E_FAIL;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

HRESULT QORWriteGlb(const TopoDS_Shape& shape, const std::string& path) {
  try {
    std::vector<TopoDS_Shape> solids;
    TopoDS_Shape looseFaces;
    SplitIntoParts(shape, solids, looseFaces);

    // A bare document with the XCAF tools, outside any application: nothing
    // outlives the call (the application singleton would stay till exit).
    Handle(TDocStd_Document) doc = new TDocStd_Document("BinXCAF");
    XCAFDoc_DocumentTool::Set(doc->Main(), Standard_False);
    Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
    int n = 0;
    for (const TopoDS_Shape& solid : solids) {
      TDF_Label label = shapes->AddShape(solid, /*makeAssembly=*/false, /*makePrepare=*/false);
      TDataStd_Name::Set(label,
                         TCollection_ExtendedString(("solid " + std::to_string(++n)).c_str()));
    }
    if (!looseFaces.IsNull()) {
      TDF_Label label = shapes->AddShape(looseFaces, false, false);
      TDataStd_Name::Set(label, TCollection_ExtendedString("faces"));
    }

    RWGltf_CafWriter writer(TCollection_AsciiString(path.c_str()), /*isBinary=*/Standard_True);
    // Each part becomes one primitive rather than one per face.
    writer.SetMergeFaces(true);
    TColStd_IndexedDataMapOfStringString info;
    bool ok = writer.Perform(doc, info, Message_ProgressRange());
    doc->Main().Root().ForgetAllAttributes(Standard_True);
    return ok ? S_OK : E_FAIL;
  } catch (const Standard_Failure&) {
    return E_FAIL;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

QORMetaClass* QORHVLOutputDocument::MetaObject() {
  static QORMetaClass* meta =
      fct_RetrieveMetaObject(ClassName(), 0, QORBaseUnknown::MetaObject(), "QORNull", "QORPlatform",
                             sizeof(QORHVLOutputDocument));
  return meta;
}

HRESULT QORHVLOutputDocument::PrepareDocument() {
  _prepared = true;
  _usGeometryType = kTessellated;
  _shape.Nullify();
  _triangles = -1;
  return S_OK;
}

HRESULT QORHVLOutputDocument::SetOptions(const QORListValQORUnicodeString& names,
                                         const QORListValQORUnicodeString& values) {
  if (!_prepared) return E_UNEXPECTED;
  if (names.Size() != values.Size()) return E_INVALIDARG;
  // Check everything before taking anything, so a refused list sets nothing.
  for (int i = 1; i <= names.Size(); ++i) {
    if (names[i] != kGeometryType || values[i] != kTessellated) return E_INVALIDARG;
  }
  if (names.Size() > 0) _usGeometryType = values[names.Size()];
  return S_OK;
}

HRESULT QORHVLOutputDocument::GetOption(const QORUnicodeString& name, QORUnicodeString& value) {
  if (!_prepared) return E_UNEXPECTED;
  if (name != kGeometryType) return E_INVALIDARG;
  value = _usGeometryType;
  return S_OK;
}

HRESULT QORHVLOutputDocument::SetInputDocument(const QORIExchangeInputDocument_var& input) {
  if (!_prepared) return E_UNEXPECTED;
  if (!input) return E_INVALIDARG;
  auto* brep = dynamic_cast<QORBRepInputDocument*>(input.get());
  if (!brep) return E_INVALIDARG;
  if (brep->Shape().IsNull()) return E_FAIL;
  _shape = brep->Shape();
  _usPartPath = QORUnicodeString();
  brep->GetDocumentPath(_usPartPath);
  return S_OK;
}

HRESULT QORHVLOutputDocument::WriteDocument(const QORUnicodeString& path) {
  if (path.IsEmpty()) return E_INVALIDARG;
  if (!_prepared || _shape.IsNull()) return E_UNEXPECTED;

  // A visualization shows faces: a part of edges or points alone has none.
  const int faces = Distinct(_shape, TopAbs_FACE);
  if (faces == 0)
    return NoVisualization(_usPartPath,
                           "it holds no face to tessellate, only " + WhatHoldsNoFace(_shape));
  long long triangles = 0;
  if (FAILED(QORTessellateShape(_shape, triangles)))
    return NoVisualization(_usPartPath, "its tessellation failed");
  if (triangles == 0)
    return NoVisualization(_usPartPath,
                           (faces == 1 ? std::string("its one face gives")
                                       : "its " + std::to_string(faces) + " faces give") +
                               " no triangle (degenerate or without extent)");

  std::string target = path.ToUTF8();
  std::string temp;
  QOR_RETURN_IF_FAILED(MakeTemporaryBeside(target, temp));
  HRESULT hr = QORWriteGlb(_shape, temp);
  if (SUCCEEDED(hr) && chmod(temp.c_str(), 0644) != 0) hr = QORResultFromErrno(errno);
  if (SUCCEEDED(hr) && rename(temp.c_str(), target.c_str()) != 0) hr = QORResultFromErrno(errno);
  if (FAILED(hr)) {
    unlink(temp.c_str());
    unlink((temp.substr(0, temp.size() - 4) + ".bin.tmp").c_str());  // the writer's side file
    return hr;
  }
  _triangles = triangles;
  return S_OK;
}

HRESULT QORHVLOutputDocument::CloseDocument() {
  _prepared = false;
  _usGeometryType = QORUnicodeString();
  _shape.Nullify();
  _usPartPath = QORUnicodeString();
  return S_OK;
}

HRESULT QORHVLOutputDocument::GetTriangleCount(long long& count) {
  if (_triangles < 0) return S_FALSE;
  count = _triangles;
  return S_OK;
}
