// The visualization conversion (GetHVLFromQORPart through the exchange
// documents) against the same work done by calling OpenCASCADE directly:
// read the B-rep, mesh it with the same deflections, write the same GLB with
// RWGltf_CafWriter. Two parts: the sample bolt, and a plate with a grid of
// holes (many faces) made here. Each iteration reads the part afresh, so
// neither side finds a mesh left by the previous one.
#include <benchmark/benchmark.h>

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepTools.hxx>
#include <BRep_Builder.hxx>
#include <Bnd_Box.hxx>
#include <Message_ProgressRange.hxx>
#include <RWGltf_CafWriter.hxx>
#include <TColStd_IndexedDataMapOfStringString.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_ListOfShape.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QORIExchangeOutputDocument.h"
#include "QORTyxHelper.h"

namespace {

struct BenchPart {
  std::string folder;
  std::string part;  // folder + "/NAME.QORPart"
};

// Temporary folders of the parts, removed when the run ends.
std::vector<std::string>& Folders() {
  static std::vector<std::string> folders;
  return folders;
}

std::string MakeFolder() {
  char name[] = "/tmp/bench-hvl.XXXXXX";
  if (!mkdtemp(name)) abort();
  Folders().push_back(name);
  return name;
}

// The sample bolt, copied so that the visualization file lands in /tmp.
const BenchPart& SamplePart() {
  static BenchPart part = [] {
    BenchPart p{MakeFolder(), ""};
    p.part = p.folder + "/bolt.QORPart";
    std::ifstream in(std::string(QOR_BENCH_SOURCE_DIR) + "/samples/part/bolt.QORPart", std::ios::binary);
    std::ofstream(p.part, std::ios::binary) << in.rdbuf();
    return p;
  }();
  return part;
}

// A 200 x 200 x 10 plate with a 12 x 12 grid of through holes: one solid of
// about 150 faces, most of them cylinders.
const BenchPart& HeavyPart() {
  static BenchPart part = [] {
    BenchPart p{MakeFolder(), ""};
    p.part = p.folder + "/plate.QORPart";
    TopoDS_Shape plate = BRepPrimAPI_MakeBox(200, 200, 10).Shape();
    TopTools_ListOfShape holes;
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 12; ++j)
        holes.Append(BRepPrimAPI_MakeCylinder(
                         gp_Ax2(gp_Pnt(10 + 16 * i, 10 + 16 * j, -1), gp_Dir(0, 0, 1)), 5, 12)
                         .Shape());
    TopTools_ListOfShape args;
    args.Append(plate);
    BRepAlgoAPI_Cut cut;
    cut.SetArguments(args);
    cut.SetTools(holes);
    cut.Build();
    if (!cut.IsDone() || !BRepTools::Write(cut.Shape(), p.part.c_str())) abort();
    return p;
  }();
  return part;
}

void Ours(benchmark::State& state, const BenchPart& part) {
  QORTyxHelper helper;
  for (auto _ : state) {
    QORFilePath partFile(part.part.c_str());
    QORFilePath visualization;
    if (FAILED(helper.GetHVLFromQORPart(partFile, visualization))) state.SkipWithError("conversion failed");
  }
}

// OpenCASCADE's own mesher and writer on the same part, same settings.
void Direct(benchmark::State& state, const BenchPart& part) {
  std::string out = part.folder + "/direct.glb";
  for (auto _ : state) {
    TopoDS_Shape shape;
    BRep_Builder builder;
    BRepTools::Read(shape, part.part.c_str(), builder);
    Bnd_Box bounds;
    BRepBndLib::Add(shape, bounds);
    BRepMesh_IncrementalMesh mesh(shape, kQORTessellationRelativeDeflection * std::sqrt(bounds.SquareExtent()),
                                  false, kQORTessellationAngularDeflection, true);
    Handle(TDocStd_Document) doc = new TDocStd_Document("BinXCAF");
    XCAFDoc_DocumentTool::Set(doc->Main(), Standard_False);
    Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
    for (TopExp_Explorer s(shape, TopAbs_SOLID); s.More(); s.Next()) shapes->AddShape(s.Current(), false, false);
    RWGltf_CafWriter writer(TCollection_AsciiString(out.c_str()), true);
    writer.SetMergeFaces(true);
    TColStd_IndexedDataMapOfStringString info;
    if (!writer.Perform(doc, info, Message_ProgressRange())) state.SkipWithError("write failed");
    doc->Main().Root().ForgetAllAttributes(Standard_True);
  }
}

void BM_SampleOurs(benchmark::State& state) { Ours(state, SamplePart()); }
void BM_SampleDirect(benchmark::State& state) { Direct(state, SamplePart()); }
void BM_HeavyOurs(benchmark::State& state) { Ours(state, HeavyPart()); }
void BM_HeavyDirect(benchmark::State& state) { Direct(state, HeavyPart()); }

// Interleaved so that both sides see the same machine state.
BENCHMARK(BM_SampleOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeavyOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeavyDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& folder : Folders()) std::filesystem::remove_all(folder);
  return 0;
}
