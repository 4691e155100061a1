// qortyx hvl: the lines the demo shows, from the real command on a copy of
// the sample part.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <BRepBuilderAPI_MakePolygon.hxx>
#include <BRepTools.hxx>
#include <TopoDS_Shape.hxx>
#include <cstdio>
#include <string>

#include "QORTestSupport.h"

namespace {

struct CommandRun {
  std::string out;
  int status = -1;
};

// Runs qortyx with "args" (paths of our own temporary folder, no quoting
// needed) and gives its standard output and exit status. A run that never
// ends is killed after two minutes, so that a hang fails its case only.
CommandRun RunQortyx(const std::string& args) {
  CommandRun run;
  std::string command =
      "timeout -s KILL 120 " + QORBinaryDir() + "/qortyx " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(HvlCommand, PrintsPathTrianglesAndBoxOfTheSamplePart) {
  QORTempDir temp;
  std::string part =
      temp.Write("bolt.QORPart", QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart"));
  CommandRun run = RunQortyx("hvl " + part);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("hvl: " + temp.File("bolt.hvl") +
                "\n"
                "triangles: 840\n"
                "bbox: -7.506 -6.500 -30.000 7.506 6.500 5.300\n"
                "result: 0x00000000\n",
            run.out);
  // The committed sample visualization is what the command makes today.
  EXPECT_EQ(QORReadFile(QORSourceDir() + "/samples/part/bolt.hvl"),
            QORReadFile(temp.File("bolt.hvl")));
}

TEST(HvlCommand, ReportsFailuresByResultAndStatus) {
  QORTempDir temp;
  std::string sample = QORReadFile(QORSourceDir() + "/samples/part/bolt.QORPart");
  std::string fifo = temp.File("fifo.QORPart"), zero = temp.File("zero.QORPart");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  struct Case {
    const char* label;
    std::string args;
    std::string out;
    int status;
  };
  const Case kCases[] = {
      {"missing part file", "hvl " + temp.File("none.QORPart"), "result: 0x80004005\n", 1},
      {"part without extension", "hvl " + temp.Write("bolt", sample), "result: 0x80070057\n", 1},
      {"no part file given", "hvl", "", 2},
      // Neither waits for a writer nor reads without end.
      {"FIFO", "hvl " + fifo, "result: 0x80004005\n", 1},
      {"link to /dev/zero", "hvl " + zero, "result: 0x80004005\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CommandRun run = RunQortyx(c.args);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
  }
}

// A file that is no B-rep is refused from a bounded head: one larger than
// memory, without a line break, is neither read whole nor held.
TEST(HvlCommand, AFileThatIsNoPartIsRefusedFromItsHead) {
  QORTempDir temp;
  std::string huge = QORWriteFileLargerThanMemory(temp, "huge.QORPart");
  ASSERT_FALSE(huge.empty());
  QORProgramResult run = QORRunQortyx({"hvl", huge});
  EXPECT_EQ(1, run.exitStatus);
  EXPECT_EQ("result: 0x80004005\n", run.out);
  EXPECT_NE(std::string::npos,
            run.err.find("the part file " + huge +
                         " is not an OpenCASCADE B-rep file (no \"CASCADE Topology V\" line "
                         "among its first lines)"))
      << run.err;
  struct rusage usage;
  ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &usage));
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "KiB at the peak of the largest child";
}

// A part file of a wire frame fails as before, and says why.
TEST(HvlCommand, APartWithoutFacesSaysWhatItHolds) {
  QORTempDir temp;
  std::string part = temp.File("outline.QORPart");
  BRepBuilderAPI_MakePolygon outline(gp_Pnt(0, 0, 0), gp_Pnt(8, 0, 0), gp_Pnt(8, 3, 0),
                                     /*Close=*/Standard_True);
  ASSERT_TRUE(BRepTools::Write(outline.Shape(), part.c_str()));
  QORProgramResult r = QORRunQortyx({"hvl", part});
  EXPECT_EQ(1, r.exitStatus);
  // The visualization path is set before the write fails, as always.
  EXPECT_EQ("hvl: " + temp.File("outline.hvl") + "\nresult: 0x80004005\n", r.out);
  EXPECT_EQ("qortyx: hvl failed (E_FAIL): no visualization can be made of the part file " + part +
                ": it holds no face to tessellate, only 3 edges in 1 wire (a wire frame or a "
                "sketch)\n",
            r.err);
}

}  // namespace
