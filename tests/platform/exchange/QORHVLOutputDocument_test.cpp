// The exchange documents on OpenCASCADE: reading part files, the output's
// options and input, and the visualization file they write, checked byte by
// byte as glTF 2.0 binary and against the B-rep's own bounding box.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <BRepBndLib.hxx>
#include <BRepBuilderAPI_MakeEdge.hxx>
#include <BRepBuilderAPI_MakeFace.hxx>
#include <BRepBuilderAPI_MakePolygon.hxx>
#include <BRepBuilderAPI_MakeVertex.hxx>
#include <BRepBuilderAPI_MakeWire.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepTools.hxx>
#include <BRep_Builder.hxx>
#include <Bnd_Box.hxx>
#include <TopoDS_Compound.hxx>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <gp_Circ.hxx>
#include <gp_Pln.hxx>
#include <string>
#include <vector>

#include "QORTestSupport.h"
#include "exchange/QORGltfInfo.h"
#include "exchange/QORIExchangeInputDocument.h"
#include "exchange/QORIExchangeOutputDocument.h"
#include "system/QORFailureReasons.h"

namespace {

template <class I>
QORSmartPtr<I> Create(const char* className) {
  // The instantiated component arrives with a reference that belongs to this function. The smart
  // pointer takes its own, so the raw one is released below; without that the document would never
  // be freed. When creation fails, raw stays null, the expectation is recorded and the caller gets
  // an empty pointer.
  void* raw = nullptr;
  HRESULT hr = QORInstantiateComponent(className, I::IID(), &raw);
  EXPECT_HR(S_OK, hr);
  QORSmartPtr<I> document(static_cast<I*>(raw));
  if (raw) static_cast<I*>(raw)->Release();
  return document;
}

QORIExchangeInputDocument_var NewInput() {
  return Create<QORIExchangeInputDocument>("Input_XCADQ8Part");
}
QORIExchangeOutputDocument_var NewOutput() {
  return Create<QORIExchangeOutputDocument>("QORHVLOutputDocument");
}

// Returns the path even when writing failed, because EXPECT_TRUE records the failure without
// leaving the function.
std::string WriteBRep(const QORTempDir& temp, const std::string& name, const TopoDS_Shape& shape) {
  std::string path = temp.File(name);
  EXPECT_TRUE(BRepTools::Write(shape, path.c_str()));
  return path;
}

// The shapes are added as they are, so solids, loose faces, wires and bare vertices can stand side
// by side under one root.
TopoDS_Shape Compound(const std::vector<TopoDS_Shape>& shapes) {
  BRep_Builder builder;
  TopoDS_Compound compound;
  builder.MakeCompound(compound);
  for (const TopoDS_Shape& s : shapes) builder.Add(compound, s);
  return compound;
}

// Sorted, because readdir promises no order. Names compare by byte, so capitals come first:
// "part.QORPart" stands before "part.hvl". Hidden files are listed too, which lets callers notice
// a temporary file left behind. A folder that cannot be opened gives an empty list.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dir) {
    dirent* e = readdir(dir);
    if (!e) break;
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  if (dir) closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down to the lowest. The cast to unsigned char matters: a byte of
  // 0x80 or more could otherwise extend its sign over the bits already gathered. The caller must
  // make sure that four bytes exist at "at".
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Runs the whole output side on "input": prepare, options, input, write.
HRESULT WriteVisualization(const QORIExchangeInputDocument_var& input, const std::string& path,
                           const QORIExchangeOutputDocument_var& output) {
  // Names and values are parallel lists, paired by position.
  QORListValQORUnicodeString names, values;
  names.Append("Geometry_type");
  values.Append("Tessellated");
  // The order is fixed: SetOptions gives E_UNEXPECTED before PrepareDocument, and WriteDocument
  // does so without an accepted input. The first failing step ends the run, so the result a test
  // sees may come from any of the four calls.
  QOR_RETURN_IF_FAILED(output->PrepareDocument());
  QOR_RETURN_IF_FAILED(output->SetOptions(names, values));
  QOR_RETURN_IF_FAILED(output->SetInputDocument(input));
  return output->WriteDocument(path.c_str());
}

TEST(ExchangeDocuments, WritesGlb2WithOneMeshPerSolidInsideTheBRepBox) {
  struct Case {
    const char* label;
    std::function<TopoDS_Shape()> shape;
    int meshes;
  };
  // The mesh count follows the solids, and a face outside any solid adds a mesh of its own: a box
  // and a loose face give 2. The shapes are built by functions, so each is made only when its turn
  // comes.
  const Case kCases[] = {
      {"one box", [] { return BRepPrimAPI_MakeBox(gp_Pnt(-1, 2, 3), 10, 20, 30).Shape(); }, 1},
      {"two solids far apart",
       [] {
         return Compound(
             {BRepPrimAPI_MakeBox(5, 5, 5).Shape(),
              BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(100, 0, 0), gp_Dir(0, 0, 1)), 3, 40).Shape()});
       },
       2},
      {"a solid and a loose face",
       [] {
         return Compound(
             {BRepPrimAPI_MakeBox(5, 5, 5).Shape(),
              BRepBuilderAPI_MakeFace(gp_Pln(gp_Pnt(0, 0, -10), gp_Dir(0, 0, 1)), 0, 8, 0, 8)
                  .Shape()});
       },
       2},
      {"a part file that carries an earlier, coarse mesh",
       [] {
         TopoDS_Shape cylinder = BRepPrimAPI_MakeCylinder(5, 10).Shape();
         // Meshing stores the triangles in the cylinder itself, so they go into the part file with
         // it. The written visualization must still meet the tolerance checked below.
         BRepMesh_IncrementalMesh coarse(cylinder, 2.0);
         return cylinder;
       },
       1},
      {"the sample bolt",
       [] {
         TopoDS_Shape bolt;
         BRep_Builder builder;
         BRepTools::Read(bolt, (QORSourceDir() + "/samples/part/bolt.QORPart").c_str(), builder);
         return bolt;
       },
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir temp;
    TopoDS_Shape shape = c.shape();
    std::string part = WriteBRep(temp, "part.QORPart", shape);
    Bnd_Box exact;
    // The two false arguments leave out stored triangles and shape tolerances. The box then comes
    // from the geometry alone, which the case with a coarse mesh needs to be a fair reference.
    BRepBndLib::AddOptimal(shape, exact, false, false);
    double box[6];
    // Three minima, then three maxima, the same order as GetBoundingBox and QORGltfInfo::bbox. The
    // first case gives -1, 2, 3, 9, 22, 33.
    exact.Get(box[0], box[1], box[2], box[3], box[4], box[5]);

    QORIExchangeInputDocument_var input = NewInput();
    ASSERT_HR(S_OK, input->OpenDocument(part.c_str()));
    double read[6];
    ASSERT_HR(S_OK, input->GetBoundingBox(read));
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(box[i], read[i], 1e-9);

    QORIExchangeOutputDocument_var output = NewOutput();
    std::string hvl = temp.File("part.hvl");
    ASSERT_HR(S_OK, WriteVisualization(input, hvl, output));

    // The container, byte by byte: header, JSON chunk first, BIN chunk next.
    std::string bytes = QORReadFile(hvl);
    // 28 bytes are the 12-byte header and two empty chunks of 8 bytes each. A shorter file ends
    // the test here, before the reads at fixed offsets below.
    ASSERT_GE(bytes.size(), 28u);
    EXPECT_EQ("glTF", bytes.substr(0, 4));
    EXPECT_EQ(2u, U32(bytes, 4));
    EXPECT_EQ(bytes.size(), U32(bytes, 8));
    uint32_t jsonLength = U32(bytes, 12);
    EXPECT_EQ("JSON", bytes.substr(16, 4));
    EXPECT_EQ(0u, jsonLength % 4);
    // The BIN chunk's header starts at 20 + jsonLength. This must hold before the next lines read
    // there, as U32 does not check its range and substr throws when it starts past the end.
    ASSERT_LE(20 + jsonLength + 8, bytes.size());
    // The length is given because the type ends in a zero byte, which a plain literal would lose.
    EXPECT_EQ(std::string("BIN\0", 4), bytes.substr(20 + jsonLength + 4, 4));
    // The BIN chunk has to end exactly where the file does, so nothing may follow it.
    EXPECT_EQ(bytes.size(), 20 + jsonLength + 8 + U32(bytes, 20 + jsonLength));

    QORGltfInfo info;
    ASSERT_HR(S_OK, QORParseGltfInfo(bytes, info));
    EXPECT_EQ("2.0", info.version);
    EXPECT_EQ(c.meshes, info.meshes);
    // The same number as the meshes: one primitive in each.
    EXPECT_EQ(c.meshes, info.primitives);
    EXPECT_TRUE(info.allHaveNormals);
    EXPECT_TRUE(info.allIndexed);
    // Two independent counts are compared: what the output document says it wrote and what the
    // parser reads back from the file.
    long long triangles = 0;
    EXPECT_HR(S_OK, output->GetTriangleCount(triangles));
    EXPECT_EQ(triangles, info.triangles);
    EXPECT_GT(info.triangles, 0);

    // Mesh vertices lie on the surfaces, so the mesh's box lies within the
    // deflection of the exact one (plus float rounding).
    double diagonal = std::sqrt(exact.SquareExtent());
    // The allowance grows with the size of the part. For the 10 by 20 by 30 box the diagonal is
    // the root of 1400, about 37.4, so the rounding share is about 0.0004.
    double tolerance = kQORTessellationRelativeDeflection * diagonal + 1e-5 * diagonal;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(box[i], info.bbox[i], tolerance) << "coordinate " << i;
    // Only the input and the result may remain, so a temporary file left by the write would fail
    // here.
    EXPECT_EQ(std::vector<std::string>({"part.QORPart", "part.hvl"}), FolderEntries(temp.path()));
  }
}

// A marker, recognized by its address and not by its text. It is needed because the real content
// is cut from the sample at run time.
const char kTruncated[] = "(the sample part cut short)";

TEST(ExchangeDocuments, InputThatCannotBeReadHasNoContent) {
  struct Case {
    const char* label;
    const char* content;  // null: no file
    HRESULT hr;
  };
  // 0x80070002 is the HRESULT for a file that was not found, cast because the literal does not fit
  // a signed 32-bit number. A file that exists but holds no readable shape gives E_FAIL instead.
  const Case kCases[] = {
      {"missing file", nullptr, static_cast<HRESULT>(0x80070002)},
      {"text that is no B-rep", "part,format,imported\nbolt,QORPart,2026\n", E_FAIL},
      {"empty file", "", E_FAIL},
      {"B-rep header without a shape",
       "DBRep_DrawableShape\n\nCASCADE Topology V1, (c) Matra-Datavision\n", E_FAIL},
      {"truncated B-rep", kTruncated, E_FAIL},
  };
  // A truncated file once made the reader wait forever for the end of a list.
  std::string truncated =
      QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart").substr(0, 5000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir temp;
    std::string part = c.content ? temp.Write("p.QORPart", c.content) : temp.File("p.QORPart");
    // Compares pointers, which works because the table holds kTruncated itself. The marker text
    // written one line above is replaced by the first 5000 bytes of the sample.
    if (c.content == kTruncated) part = temp.Write("p.QORPart", truncated);
    QORIExchangeInputDocument_var input = NewInput();
    // Made before the open and taken right after it: a failed read must print nothing to standard
    // output.
    QORCaptureStdout out;
    EXPECT_HR(c.hr, input->OpenDocument(part.c_str()));
    EXPECT_EQ("", out.Take());
    EXPECT_HR(S_FALSE, input->HasContent());
    // Stays -1 if the refused call leaves its argument alone; 0 would look like a real count.
    int solids = -1;
    EXPECT_HR(E_UNEXPECTED, input->GetSolidCount(solids));
    EXPECT_EQ(-1, solids);

    QORIExchangeOutputDocument_var output = NewOutput();
    // The same E_FAIL that SetInputDocument gives for an input that was never opened.
    EXPECT_HR(E_FAIL, WriteVisualization(input, temp.File("p.hvl"), output));
  }
}

TEST(ExchangeDocuments, OpeningABadFileDropsEarlierContent) {
  QORTempDir temp;
  QORIExchangeInputDocument_var input = NewInput();
  ASSERT_HR(S_OK, input->OpenDocument(
                      WriteBRep(temp, "a.QORPart", BRepPrimAPI_MakeBox(1, 1, 1).Shape()).c_str()));
  int solids = 0;
  EXPECT_HR(S_OK, input->GetSolidCount(solids));
  EXPECT_EQ(1, solids);
  // A failed open is no rollback. The box read before is gone, while the path already names the
  // file that failed, so path and content must not be taken as a pair without asking HasContent.
  EXPECT_HR(E_FAIL, input->OpenDocument(temp.Write("b.QORPart", "nothing").c_str()));
  EXPECT_HR(S_FALSE, input->HasContent());
  QORUnicodeString path;
  EXPECT_HR(S_OK, input->GetDocumentPath(path));
  EXPECT_EQ(temp.File("b.QORPart"), path.ToUTF8());
}

TEST(ExchangeDocuments, OutputRefusesUnknownOptions) {
  struct Case {
    const char* label;
    std::vector<const char*> names;
    std::vector<const char*> values;
    HRESULT hr;
  };
  // Names are matched with their case, and both lists must have the same length. One unknown name
  // spoils the whole call, even beside a valid option.
  const Case kCases[] = {
      {"the one option", {"Geometry_type"}, {"Tessellated"}, S_OK},
      {"no options", {}, {}, S_OK},
      {"unknown value", {"Geometry_type"}, {"Exact"}, E_INVALIDARG},
      {"unknown name", {"Geometry_type", "Units"}, {"Tessellated", "mm"}, E_INVALIDARG},
      {"more names than values", {"Geometry_type"}, {}, E_INVALIDARG},
      {"name in another case", {"geometry_type"}, {"Tessellated"}, E_INVALIDARG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORListValQORUnicodeString names, values;
    for (const char* n : c.names) names.Append(n);
    for (const char* v : c.values) values.Append(v);
    QORIExchangeOutputDocument_var output = NewOutput();
    // Even lists that are valid are refused at this point, so every case first gets E_UNEXPECTED.
    EXPECT_HR(E_UNEXPECTED, output->SetOptions(names, values));  // not prepared yet
    ASSERT_HR(S_OK, output->PrepareDocument());
    EXPECT_HR(c.hr, output->SetOptions(names, values));
    QORUnicodeString value;
    // The value is "Tessellated" after each case, the one with no options included, so it is also
    // what a prepared document starts with. A refused "Exact" must not replace it.
    EXPECT_HR(S_OK, output->GetOption("Geometry_type", value));
    EXPECT_EQ("Tessellated", value.ToUTF8());
  }
}

// An input from another implementation. It claims to have content, so the output cannot refuse it
// for being empty and has to notice that it is not its own kind of document.
class ForeignInput : public QORImplements<QORIExchangeInputDocument> {
 public:
  HRESULT OpenDocument(const QORUnicodeString&) override { return S_OK; }
  HRESULT GetDocumentPath(QORUnicodeString&) override { return S_FALSE; }
  HRESULT GetDocumentFormat(QORUnicodeString&) override { return S_OK; }
  HRESULT HasContent() override { return S_OK; }
  HRESULT GetSolidCount(int&) override { return S_OK; }
  HRESULT GetBoundingBox(double*) override { return S_OK; }
  HRESULT CloseDocument() override { return S_OK; }
};

TEST(ExchangeDocuments, OutputTakesOnlyAReadInputOfItsOwnFramework) {
  QORIExchangeOutputDocument_var output = NewOutput();
  ASSERT_HR(S_OK, output->PrepareDocument());
  // Three different refusals: a null pointer and a foreign class are bad arguments, while a
  // document of the right class without content is a failure.
  EXPECT_HR(E_INVALIDARG, output->SetInputDocument(QORIExchangeInputDocument_var()));
  ForeignInput* foreign = new ForeignInput;
  EXPECT_HR(E_INVALIDARG, output->SetInputDocument(QORIExchangeInputDocument_var(foreign)));
  // Gives back the reference that came with new; the temporary smart pointer above held its own.
  foreign->Release();
  EXPECT_HR(E_FAIL, output->SetInputDocument(NewInput()));  // never opened
  // None of the refused inputs was kept, so there is nothing to write.
  EXPECT_HR(E_UNEXPECTED, output->WriteDocument("/tmp/never-written.hvl"));
}

// The content is shared: closing the input after the handover loses nothing.
TEST(ExchangeDocuments, InputMayBeClosedAfterTheHandover) {
  QORTempDir temp;
  QORIExchangeInputDocument_var input = NewInput();
  ASSERT_HR(S_OK, input->OpenDocument(
                      WriteBRep(temp, "a.brep", BRepPrimAPI_MakeBox(2, 3, 4).Shape()).c_str()));
  QORIExchangeOutputDocument_var output = NewOutput();
  ASSERT_HR(S_OK, output->PrepareDocument());
  ASSERT_HR(S_OK, output->SetInputDocument(input));
  // Closing and then dropping the test's pointer removes both ways in which the input could keep
  // the shape alive for the output.
  EXPECT_HR(S_OK, input->CloseDocument());
  input = nullptr;
  EXPECT_HR(S_OK, output->WriteDocument(temp.File("a.hvl").c_str()));
  QORGltfInfo info;
  EXPECT_HR(S_OK, QORReadGltfInfo(temp.File("a.hvl").c_str(), info));
  EXPECT_EQ(12, info.triangles);  // six faces, two triangles each
}

// Content without a face gives no visualization, and the reason says what
// it holds instead.
TEST(ExchangeDocuments, ContentWithoutFacesIsRefusedWithWhatItHolds) {
  // Four points and the closing flag make four edges, the last one running back to the first
  // point.
  BRepBuilderAPI_MakePolygon square(gp_Pnt(0, 0, 0), gp_Pnt(4, 0, 0), gp_Pnt(4, 4, 0),
                                    gp_Pnt(0, 4, 0), /*Close=*/Standard_True);
  gp_Circ circle(gp_Ax2(gp_Pnt(2, 2, 0), gp_Dir(0, 0, 1)), 1);
  // A full circle is a single edge that closes on itself, so square and hole together count 5
  // edges in 2 wires.
  TopoDS_Wire hole = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(circle).Edge()).Wire();
  struct Case {
    const char* label;
    TopoDS_Shape shape;
    const char* holds;
  };
  // The text names the highest kind of content found. An edge without a wire leaves out the wires,
  // and vertices are counted only when there is no edge, although the single edge has two end
  // points.
  const Case kCases[] = {
      {"one edge", BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 0), gp_Pnt(1, 1, 1)).Shape(),
       "1 edge (a wire frame or a sketch)"},
      {"a closed wire", square.Wire(), "4 edges in 1 wire (a wire frame or a sketch)"},
      {"a sketch of two wires", Compound({square.Wire(), hole}),
       "5 edges in 2 wires (a wire frame or a sketch)"},
      {"points",
       Compound({BRepBuilderAPI_MakeVertex(gp_Pnt(0, 0, 0)).Shape(),
                 BRepBuilderAPI_MakeVertex(gp_Pnt(1, 0, 0)).Shape()}),
       "2 vertices (points only)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir temp;
    std::string part = WriteBRep(temp, "sketch.QORPart", c.shape);
    QORIExchangeInputDocument_var input = NewInput();
    // Opening succeeds, because a shape without faces is still content. The refusal comes from the
    // output side.
    ASSERT_HR(S_OK, input->OpenDocument(part.c_str()));
    QORIExchangeOutputDocument_var output = NewOutput();
    // Clears what an earlier case or test left, so that the reason read below can only come from
    // this write.
    QORFailureReasons::Forget();
    EXPECT_HR(E_FAIL, WriteVisualization(input, temp.File("sketch.hvl"), output));
    QORFailureReason reason;
    ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureExchange, reason));
    EXPECT_EQ("no visualization can be made of the part file " + part +
                  ": it holds no face to tessellate, only " + c.holds,
              reason.text);
    EXPECT_EQ(std::vector<std::string>({"sketch.QORPart"}), FolderEntries(temp.path()));
  }
}

// A failed write leaves the path as it was and no temporary file behind.
TEST(ExchangeDocuments, FailedWriteLeavesThePathAsItWas) {
  struct Case {
    const char* label;
    TopoDS_Shape shape;
    bool targetIsFolder;
    HRESULT hr;
  };
  // The first case fails for want of triangles. In the second the box can be tessellated, and the
  // failure comes from renaming a file onto a folder, which the system answers with EISDIR.
  const Case kCases[] = {
      {"content without faces gives no triangle",
       BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 0), gp_Pnt(1, 1, 1)).Shape(), false, E_FAIL},
      {"rename onto a folder fails", BRepPrimAPI_MakeBox(1, 1, 1).Shape(), true,
       QORResultFromErrno(EISDIR)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir temp;
    std::string part = WriteBRep(temp, "p.QORPart", c.shape);
    std::string hvl = temp.File("p.hvl");
    if (c.targetIsFolder) {
      ASSERT_EQ(0, mkdir(hvl.c_str(), 0755));
      // A file inside the folder shows that the failed write did not clear or replace the folder.
      // FolderEntries does not look into subfolders, so it is read on its own below.
      temp.Write("p.hvl/keep", "kept");
    } else {
      temp.Write("p.hvl", "earlier visualization");
    }
    QORIExchangeInputDocument_var input = NewInput();
    ASSERT_HR(S_OK, input->OpenDocument(part.c_str()));
    QORIExchangeOutputDocument_var output = NewOutput();
    EXPECT_HR(c.hr, WriteVisualization(input, hvl, output));
    // The same two names in both cases, whether "p.hvl" is a file or a folder.
    EXPECT_EQ(std::vector<std::string>({"p.QORPart", "p.hvl"}), FolderEntries(temp.path()));
    if (c.targetIsFolder)
      EXPECT_EQ("kept", QORReadFile(temp.File("p.hvl/keep")));
    else
      EXPECT_EQ("earlier visualization", QORReadFile(hvl));
    long long triangles = -1;
    // S_FALSE and not an error code: without a written file there is no count to give.
    EXPECT_HR(S_FALSE, output->GetTriangleCount(triangles));
  }
}

}  // namespace
