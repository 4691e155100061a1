// GetHVLFromQORPart: the calls it makes on the two exchange documents and
// their order (with doubles registered under the documents' class names),
// the visualization path it builds, and the conversion with the platform's
// real documents on real files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "exchange/QORGltfInfo.h"
#include "exchange/QORIExchangeInputDocument.h"
#include "exchange/QORIExchangeOutputDocument.h"

namespace {

// The doubles only take effect if the helper creates its two documents by exactly these names,
// since they are the keys the factories are registered under.
const char kInputClass[] = "Input_XCADQ8Part";
const char kOutputClass[] = "QORHVLOutputDocument";

// What the doubles saw, in order, and the results they are told to give.
struct DocumentScript {
  // One list for both doubles, so that the order between calls on different documents can be
  // checked and not just the order within each.
  std::vector<std::string> calls;
  // Every result starts as success, so a fresh script describes a full run and a test sets just
  // the step it wants to fail.
  HRESULT open = S_OK;
  HRESULT prepare = S_OK;
  HRESULT options = S_OK;
  HRESULT input = S_OK;
  HRESULT write = S_OK;
};

// Keeps a plain pointer to the fixture's script and writes to it even while being destroyed, so
// the script has to outlive every document made from it.
class FakeInput : public QORImplements<QORIExchangeInputDocument> {
 public:
  explicit FakeInput(DocumentScript* script) : _script(script) {}
  HRESULT OpenDocument(const QORUnicodeString& path) override {
    _script->calls.push_back("input.open " + path.ToUTF8());
    return _script->open;
  }
  // The conversion is not meant to ask the part document anything. A query fails, and it also
  // leaves an entry that no expected list contains.
  HRESULT GetDocumentPath(QORUnicodeString&) override { return Unexpected("path"); }
  HRESULT GetDocumentFormat(QORUnicodeString&) override { return Unexpected("format"); }
  HRESULT HasContent() override { return Unexpected("has content"); }
  HRESULT GetSolidCount(int&) override { return Unexpected("solids"); }
  HRESULT GetBoundingBox(double*) override { return Unexpected("bbox"); }
  // Closing fails in every run, so a conversion that let this result replace the write's would be
  // caught by the result checks.
  HRESULT CloseDocument() override {
    _script->calls.push_back("input.close");
    return E_FAIL;  // not examined
  }

 protected:
  // Being protected, it rules out a stack instance or a delete from outside. The entry marks the
  // moment the document really goes, which tells a release from a close.
  ~FakeInput() override { _script->calls.push_back("input.destroyed"); }

 private:
  HRESULT Unexpected(const char* what) {
    _script->calls.push_back(std::string("input.") + what);
    return E_UNEXPECTED;
  }
  DocumentScript* _script;
};

class FakeOutput : public QORImplements<QORIExchangeOutputDocument> {
 public:
  explicit FakeOutput(DocumentScript* script) : _script(script) {}
  HRESULT PrepareDocument() override { return Log("output.prepare", _script->prepare); }
  // Flattens both lists into one entry: each name is followed by "=", then come the values, the
  // first after a space and the others after commas. Names A, B with values x, y give
  // "output.options A= B= x,y".
  HRESULT SetOptions(const QORListValQORUnicodeString& names,
                     const QORListValQORUnicodeString& values) override {
    std::string call = "output.options";
    // The platform's lists count from 1, so the last element is at Size() itself.
    for (int i = 1; i <= names.Size(); ++i) call += " " + names[i].ToUTF8() + "=";
    for (int i = 1; i <= values.Size(); ++i) call += (i == 1 ? " " : ",") + values[i].ToUTF8();
    return Log(call, _script->options);
  }
  HRESULT GetOption(const QORUnicodeString&, QORUnicodeString&) override {
    return Log("output.get option", E_UNEXPECTED);
  }
  // A null handover gets an entry of its own, so it cannot pass for a proper one. The input is not
  // kept, which lets it be destroyed while this document still exists.
  HRESULT SetInputDocument(const QORIExchangeInputDocument_var& input) override {
    return Log(input ? "output.input" : "output.input null", _script->input);
  }
  HRESULT WriteDocument(const QORUnicodeString& path) override {
    return Log("output.write " + path.ToUTF8(), _script->write);
  }
  HRESULT CloseDocument() override { return Log("output.close", E_FAIL); }
  HRESULT GetTriangleCount(long long&) override { return Log("output.triangles", E_UNEXPECTED); }

 protected:
  ~FakeOutput() override { _script->calls.push_back("output.destroyed"); }

 private:
  HRESULT Log(const std::string& call, HRESULT hr) {
    _script->calls.push_back(call);
    return hr;
  }
  DocumentScript* _script;
};

// Registers the doubles under the documents' class names for the test's
// scope and puts the platform's factories back afterwards.
class DoubledDocuments : public ::testing::Test {
 protected:
  // Registering hands back the factory that was there before, and that is what TearDown needs. The
  // lambdas capture the fixture, so they must not stay registered after it.
  void SetUp() override {
    _input = QORRegisterComponentFactory(
        kInputClass, [this]() -> QORBaseUnknown* { return new FakeInput(&script); });
    _output = QORRegisterComponentFactory(
        kOutputClass, [this]() -> QORBaseUnknown* { return new FakeOutput(&script); });
  }
  void TearDown() override {
    QORRegisterComponentFactory(kInputClass, _input);
    QORRegisterComponentFactory(kOutputClass, _output);
  }

  // Takes a new helper for each call so that no case inherits state from another, and passes the
  // caller's path through so that a test can see whether it was changed.
  HRESULT Convert(const char* part, QORFilePath& visualization) {
    QORTyxHelper helper;
    QORFilePath partFile(part);
    return helper.GetHVLFromQORPart(partFile, visualization);
  }

  DocumentScript script;

 private:
  QORComponentFactory _input;
  QORComponentFactory _output;
};

// The input is closed and released before the output is closed. Other tests count on the nine
// entries and on the write being at index 4.
const std::vector<std::string> kFullRun = {
    "input.open /parts/bolt.QORPart",
    "output.prepare",
    "output.options Geometry_type= Tessellated",
    "output.input",
    "output.write /parts/bolt.hvl",
    "input.close",
    "input.destroyed",
    "output.close",
    "output.destroyed",
};

// S_FALSE is a success code other than S_OK, so it shows that the write's result is returned as it
// is. In the last row the open fails and the conversion still goes through all nine entries.
TEST_F(DoubledDocuments, CallsInOrderAndClosesInputBeforeOutput) {
  struct Case {
    const char* label;
    HRESULT open;
    HRESULT write;
  };
  const Case kCases[] = {
      {"write succeeds", S_OK, S_OK},
      {"write's own success code is passed on", S_OK, S_FALSE},
      {"write fails: both documents still closed", S_OK, E_ACCESSDENIED},
      {"failed open of the part is not examined", E_FAIL, S_OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Clears the entries and results of the case before. Its documents are already gone by now, so
    // nothing of theirs can land in the new list.
    script = DocumentScript();
    script.open = c.open;
    script.write = c.write;
    QORFilePath visualization;
    EXPECT_HR(c.write, Convert("/parts/bolt.QORPart", visualization));
    EXPECT_EQ(kFullRun, script.calls);
    // Checked for the failed write too: the path is handed out whatever the write returns, so a
    // path alone does not prove that a file exists.
    EXPECT_EQ("/parts/bolt.hvl", visualization.ToUTF8());
  }
}

// Up to the handover, a failure returns without any close. The documents are merely released,
// output first and input second, the reverse of the full run.
TEST_F(DoubledDocuments, EarlyFailureClosesNothingAndLeavesThePathAlone) {
  struct Case {
    const char* label;
    // A pointer to a member picks the result to fail: with &DocumentScript::options, SetOptions
    // gives E_ABORT and the steps before it still succeed.
    HRESULT DocumentScript::*step;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> start = {"input.open /parts/bolt.QORPart", "output.prepare"};
  const Case kCases[] = {
      {"prepare fails", &DocumentScript::prepare,
       {start[0], start[1], "output.destroyed", "input.destroyed"}},
      {"options fail", &DocumentScript::options,
       {start[0], start[1], "output.options Geometry_type= Tessellated", "output.destroyed",
        "input.destroyed"}},
      {"input handover fails", &DocumentScript::input,
       {start[0], start[1], "output.options Geometry_type= Tessellated", "output.input",
        "output.destroyed", "input.destroyed"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    script = DocumentScript();
    script.*c.step = E_ABORT;
    // Starts with a value so that clearing the path would be noticed as well as overwriting it.
    QORFilePath visualization("earlier value");
    EXPECT_HR(E_ABORT, Convert("/parts/bolt.QORPart", visualization));
    EXPECT_EQ(c.calls, script.calls);
    EXPECT_EQ("earlier value", visualization.ToUTF8());
  }
}

// The second row shows the order of creation: the input is created and opened before the output is
// asked for, then released without a close.
TEST_F(DoubledDocuments, DocumentThatCannotBeCreatedGivesNotImplemented) {
  struct Case {
    const char* label;
    const char* missing;
    std::vector<std::string> calls;
  };
  const Case kCases[] = {
      {"no input document", kInputClass, {}},
      {"no output document", kOutputClass,
       {"input.open /parts/bolt.QORPart", "input.destroyed"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    script = DocumentScript();
    // A null factory makes the class impossible to create. The double's factory goes back right
    // after the call, so that the next case misses one document and not both.
    QORComponentFactory saved = QORRegisterComponentFactory(c.missing, nullptr);
    QORFilePath visualization("earlier value");
    EXPECT_HR(E_NOTIMPL, Convert("/parts/bolt.QORPart", visualization));
    QORRegisterComponentFactory(c.missing, saved);
    EXPECT_EQ(c.calls, script.calls);
    EXPECT_EQ("earlier value", visualization.ToUTF8());
  }
}

// Only what follows the last point of the file name is replaced, so bolt.m8.x30.QORPart keeps
// ".m8.x30". The extension itself is not checked: .xyz and .stp are accepted like .QORPart.
TEST_F(DoubledDocuments, VisualizationPathReplacesTheExtension) {
  struct Case {
    const char* label;
    const char* part;
    const char* visualization;
  };
  const Case kCases[] = {
      {"other extension", "/parts/bolt.xyz", "/parts/bolt.hvl"},
      {"points in folder names", "/tmp/v1.2/lib.d/bolt.QORPart", "/tmp/v1.2/lib.d/bolt.hvl"},
      {"points in the file name", "/parts/bolt.m8.x30.QORPart", "/parts/bolt.m8.x30.hvl"},
      {"extension also earlier in the path", "/QORPart/bolt.QORPart", "/QORPart/bolt.hvl"},
      {"relative path", "bolt.stp", "bolt.hvl"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    script = DocumentScript();
    QORFilePath visualization;
    EXPECT_HR(S_OK, Convert(c.part, visualization));
    EXPECT_EQ(c.visualization, visualization.ToUTF8());
    // Must hold before entry 4 is read. A shorter list ends the whole test here and avoids an
    // access past its end.
    ASSERT_EQ(9u, script.calls.size());
    EXPECT_EQ(std::string("output.write ") + c.visualization, script.calls[4]);
  }
}

// A part path whose file name has no extension would give the part file's
// own path (or, with a point in a folder name, a path outside the part's
// folder): the conversion refuses it before writing or closing anything.
TEST_F(DoubledDocuments, PartPathWithoutExtensionIsRefused) {
  // No point, nothing after the point, a point in the folder alone, and an extension that is
  // already the target's. Cutting "/parts/v1.2/bolt" at its last point would give "/parts/v1.hvl",
  // and "/parts/bolt.hvl" would be written over itself.
  const char* kParts[] = {"/parts/bolt", "/parts/bolt.", "/parts/v1.2/bolt", "/parts/bolt.hvl"};
  for (const char* part : kParts) {
    SCOPED_TRACE(part);
    script = DocumentScript();
    QORFilePath visualization("earlier value");
    EXPECT_HR(E_INVALIDARG, Convert(part, visualization));
    EXPECT_EQ("earlier value", visualization.ToUTF8());
    // The refusal comes after the input has been handed over, so the four steps before it are
    // still seen, followed by the releases of an early failure.
    const std::vector<std::string> expected = {
        std::string("input.open ") + part, "output.prepare",
        "output.options Geometry_type= Tessellated", "output.input", "output.destroyed",
        "input.destroyed"};
    EXPECT_EQ(expected, script.calls);
  }
}

// ---- With the platform's documents -----------------------------------------

std::string SamplePart() { return QORSourceDir() + "/samples/part/bolt.QORPart"; }

// Sorted, because readdir promises no order. A folder that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Uses no fixture, so the platform's own factories are in place. The folder name has a point and a
// space, which the path building must leave alone.
TEST(GetHVLFromQORPart, ConvertsTheSamplePartBesideIt) {
  QORTempDir temp;
  std::string part = temp.Write("v1.2 parts/bolt.QORPart", QORReadFile(SamplePart()));
  QORTyxHelper helper;
  QORFilePath partFile(part.c_str());
  QORFilePath visualization;
  ASSERT_HR(S_OK, helper.GetHVLFromQORPart(partFile, visualization));
  EXPECT_EQ(temp.File("v1.2 parts/bolt.hvl"), visualization.ToUTF8());

  QORGltfInfo info;
  ASSERT_HR(S_OK, QORReadGltfInfo(visualization, info));
  EXPECT_EQ("2.0", info.version);
  EXPECT_EQ(1, info.meshes);
  EXPECT_GT(info.triangles, 100);
  // The exact list also shows that the conversion leaves no working file beside the result.
  EXPECT_EQ(std::vector<std::string>({"bolt.QORPart", "bolt.hvl"}),
            FolderEntries(temp.File("v1.2 parts")));
}

// A failed open is not examined, so the error has to come from a later step. A failed write would
// still hand out the path, so the empty path shows that the conversion stopped before that.
TEST(GetHVLFromQORPart, UnreadablePartWritesNothing) {
  struct Case {
    const char* label;
    const char* content;  // null: no file at all
  };
  const Case kCases[] = {
      {"missing part file", nullptr},
      {"not a B-rep", "\"Orvane.PartTitle\";\"Hexagon head bolt\";\n"},
      {"empty file", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTempDir temp;
    std::string part = c.content ? temp.Write("bolt.QORPart", c.content) : temp.File("bolt.QORPart");
    QORTyxHelper helper;
    QORFilePath partFile(part.c_str());
    QORFilePath visualization;
    EXPECT_HR(E_FAIL, helper.GetHVLFromQORPart(partFile, visualization));
    EXPECT_TRUE(visualization.IsEmpty());
    std::vector<std::string> expected;
    if (c.content) expected.push_back("bolt.QORPart");
    EXPECT_EQ(expected, FolderEntries(temp.path()));
  }
}

TEST(GetHVLFromQORPart, PartFileWithoutExtensionIsKept) {
  QORTempDir temp;
  // Kept for comparison afterwards: with no extension to replace, the target could be the part
  // itself, and the list of names alone would not show that it was overwritten.
  std::string bytes = QORReadFile(SamplePart());
  std::string part = temp.Write("bolt", bytes);
  QORTyxHelper helper;
  QORFilePath partFile(part.c_str());
  QORFilePath visualization;
  EXPECT_HR(E_INVALIDARG, helper.GetHVLFromQORPart(partFile, visualization));
  EXPECT_EQ(bytes, QORReadFile(part));
  EXPECT_EQ(std::vector<std::string>({"bolt"}), FolderEntries(temp.path()));
}

}  // namespace
