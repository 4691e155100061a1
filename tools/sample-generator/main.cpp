// qor-sample-generator OUT_DIR
//
// Writes the sample supplier part, a hexagon head bolt M8x30 (ISO 4017
// proportions, thread-free shank, a fillet under the head), into OUT_DIR:
//   bolt.QORPart          the part file: OpenCASCADE B-rep, text form
//   bolt.stp              the STEP file (AP214)
//   bolt.vkzprt           the VKZ part file: OpenCASCADE B-rep, binary form
//                         (BinTools), the same shape as the part file
//   bolt_timestamp.csv    the import time stamp: a heading line, then
//                         comma-separated lines whose last field is the stamp
//   bolt_attributes.txt   the part's attributes: "key";"value"; lines with the
//                         title ("Orvane.PartTitle") and description ("DESIGN")
// The output is the same on every run (the STEP header carries a fixed time
// stamp), so the committed samples only change when this program does.
// Units are millimetres; the bolt's axis is Z, the head's underside at z = 0.
#include <BRepAlgoAPI_Fuse.hxx>
#include <BRepBuilderAPI_MakeFace.hxx>
#include <BRepBuilderAPI_MakePolygon.hxx>
#include <BRepFilletAPI_MakeChamfer.hxx>
#include <BRepFilletAPI_MakeFillet.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakePrism.hxx>
#include <BRepTools.hxx>
#include <BRep_Tool.hxx>
#include <APIHeaderSection_MakeHeader.hxx>
#include <BinTools.hxx>
#include <GeomAdaptor_Curve.hxx>
#include <Interface_Static.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <STEPControl_Writer.hxx>
#include <Standard_Failure.hxx>
#include <TCollection_HAsciiString.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Edge.hxx>
#include <gp_Ax2.hxx>
#include <gp_Circ.hxx>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

const double kAcrossFlats = 13.0;   // hexagon width across flats (s)
const double kHeadHeight = 5.3;     // k
const double kShankRadius = 4.0;    // d = 8
const double kShankLength = 30.0;   // l
const double kFilletRadius = 0.4;   // r under the head
const double kEndChamfer = 0.8;     // chamfer at the shank's end

// The circular edges of "shape" of radius "radius" lying in the plane z.
void CircularEdgesAt(const TopoDS_Shape& shape, double radius, double z,
                     TopTools_IndexedMapOfShape& found) {
  for (TopExp_Explorer e(shape, TopAbs_EDGE); e.More(); e.Next()) {
    const TopoDS_Edge& edge = TopoDS::Edge(e.Current());
    double first, last;
    Handle(Geom_Curve) curve = BRep_Tool::Curve(edge, first, last);
    if (curve.IsNull()) continue;
    GeomAdaptor_Curve adaptor(curve);
    if (adaptor.GetType() != GeomAbs_Circle) continue;
    gp_Circ circle = adaptor.Circle();
    if (std::fabs(circle.Radius() - radius) < 1e-6 && std::fabs(circle.Location().Z() - z) < 1e-6)
      found.Add(edge);
  }
}

TopoDS_Shape MakeBolt() {
  // Head: a hexagonal prism from z = 0 up to the head height.
  double corner = kAcrossFlats / std::sqrt(3.0);  // centre-to-corner distance
  BRepBuilderAPI_MakePolygon hexagon;
  for (int i = 0; i < 6; ++i) {
    double a = M_PI / 3.0 * i;
    hexagon.Add(gp_Pnt(corner * std::cos(a), corner * std::sin(a), 0.0));
  }
  hexagon.Close();
  TopoDS_Face base = BRepBuilderAPI_MakeFace(hexagon.Wire(), /*onlyPlane=*/true);
  TopoDS_Shape head = BRepPrimAPI_MakePrism(base, gp_Vec(0, 0, kHeadHeight));

  // Shank: a plain cylinder below the head, into it a little so the fuse
  // leaves one solid.
  gp_Ax2 axis(gp_Pnt(0, 0, -kShankLength), gp_Dir(0, 0, 1));
  TopoDS_Shape shank = BRepPrimAPI_MakeCylinder(axis, kShankRadius, kShankLength + 1.0);

  BRepAlgoAPI_Fuse fuse(head, shank);
  fuse.SimplifyResult();
  TopoDS_Shape bolt = fuse.Shape();

  BRepFilletAPI_MakeFillet fillet(bolt);
  TopTools_IndexedMapOfShape underHead;
  CircularEdgesAt(bolt, kShankRadius, 0.0, underHead);
  for (int i = 1; i <= underHead.Extent(); ++i) fillet.Add(kFilletRadius, TopoDS::Edge(underHead(i)));
  bolt = fillet.Shape();

  BRepFilletAPI_MakeChamfer chamfer(bolt);
  TopTools_IndexedMapOfShape end;
  CircularEdgesAt(bolt, kShankRadius, -kShankLength, end);
  for (int i = 1; i <= end.Extent(); ++i) chamfer.Add(kEndChamfer, TopoDS::Edge(end(i)));
  return chamfer.Shape();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

bool WriteStep(const TopoDS_Shape& shape, const std::string& path) {
  STEPControl_Writer writer;
  Interface_Static::SetCVal("write.step.schema", "AP214IS");
  Interface_Static::SetCVal("write.step.unit", "MM");
  if (writer.Transfer(shape, STEPControl_AsIs) != IFSelect_RetDone) return false;
  APIHeaderSection_MakeHeader header(writer.Model());
  header.SetName(new TCollection_HAsciiString("bolt"));
  header.SetTimeStamp(new TCollection_HAsciiString("2026-12-01T08:00:00"));
  header.SetAuthorValue(1, new TCollection_HAsciiString("qor-sample-generator"));
  header.SetOrganizationValue(1, new TCollection_HAsciiString("Orvane sample parts"));
  header.SetOriginatingSystem(new TCollection_HAsciiString("qor-sample-generator"));
  return writer.Write(path.c_str()) == IFSelect_RetDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qor-sample-generator OUT_DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  // The STEP translator reports its statistics on standard output; this
  // program says only where the samples went.
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  try {
    TopoDS_Shape bolt = MakeBolt();
    // The part files are written before anything meshes the shape, so they
    // hold exact geometry only.
    bool ok = BRepTools::Write(bolt, (dir + "/bolt.QORPart").c_str());
    ok = ok && BinTools::Write(bolt, (dir + "/bolt.vkzprt").c_str());
    ok = ok && WriteStep(bolt, dir + "/bolt.stp");
    ok = ok && WriteText(dir + "/bolt_timestamp.csv",
                         "part,format,imported\n"
                         "bolt,QORPart,2026-12-01T08:00:00Z\n");
    ok = ok && WriteText(dir + "/bolt_attributes.txt",
                         "\"Orvane.PartTitle\";\"Hexagon head bolt M8x30\";\n"
                         "\"DESIGN\";\"Hexagon head bolt ISO 4017 M8x30, steel, "
                         "thread-free shank\";\n");
    if (!ok) {
      fprintf(stderr, "qor-sample-generator: cannot write the samples into %s\n", dir.c_str());
      return 1;
    }
  } catch (const Standard_Failure& failure) {
    fprintf(stderr, "qor-sample-generator: %s\n", failure.GetMessageString());
    return 1;
  }
  printf("samples written to %s\n", dir.c_str());
  return 0;
}
