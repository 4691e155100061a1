// The visualization conversion done by calling OpenCASCADE directly: the
// baseline of the conversion benchmark, in process (bench_hvl) and as a
// program of its own (qor-hvl-baseline). It reads the B-rep, meshes it with
// the output document's deflections and writes GLB with RWGltf_CafWriter,
// naming each solid as the output document does, so that for a part made of
// solids both write the same bytes (the benchmark checks that before it
// measures anything).
#pragma once

#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepTools.hxx>
#include <BRep_Builder.hxx>
#include <Bnd_Box.hxx>
#include <Message_ProgressRange.hxx>
#include <RWGltf_CafWriter.hxx>
#include <TColStd_IndexedDataMapOfStringString.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp_Explorer.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <cmath>
#include <string>

// The output document's deflection rule (QORIExchangeOutputDocument.h),
// repeated here so that the baseline program links OpenCASCADE only.
constexpr double kQORBaselineRelativeDeflection = 0.001;
constexpr double kQORBaselineAngularDeflection = 0.5;

// Converts the B-rep file "part" into the GLB file "out". Returns false when
// the part cannot be read or the file cannot be written.
inline bool QORBaselineConvert(const char* part, const char* out) {
  TopoDS_Shape shape;
  BRep_Builder builder;
  if (!BRepTools::Read(shape, part, builder) || shape.IsNull()) return false;
  Bnd_Box bounds;
  BRepBndLib::Add(shape, bounds);
  BRepMesh_IncrementalMesh mesh(shape,
                                kQORBaselineRelativeDeflection * std::sqrt(bounds.SquareExtent()),
                                /*isRelative=*/false, kQORBaselineAngularDeflection,
                                /*isInParallel=*/true);
  Handle(TDocStd_Document) doc = new TDocStd_Document("BinXCAF");
  XCAFDoc_DocumentTool::Set(doc->Main(), Standard_False);
  Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
  int n = 0;
  for (TopExp_Explorer s(shape, TopAbs_SOLID); s.More(); s.Next()) {
    TDF_Label label = shapes->AddShape(s.Current(), false, false);
    TDataStd_Name::Set(label, TCollection_ExtendedString(("solid " + std::to_string(++n)).c_str()));
  }
  RWGltf_CafWriter writer(TCollection_AsciiString(out), /*isBinary=*/true);
  writer.SetMergeFaces(true);
  TColStd_IndexedDataMapOfStringString info;
  bool ok = writer.Perform(doc, info, Message_ProgressRange());
  doc->Main().Root().ForgetAllAttributes(Standard_True);
  return ok;
}
