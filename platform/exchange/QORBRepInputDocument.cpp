#include "exchange/QORBRepInputDocument.h"

#include <BRepBndLib.hxx>
#include <BRepTools.hxx>
#include <BRep_Builder.hxx>
#include <Bnd_Box.hxx>
#include <Standard_Failure.hxx>
#include <TopAbs.hxx>
#include <TopExp_Explorer.hxx>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "system/QORFailureReasons.h"
#include "system/QORFileStream.h"
#include "system/QORSystem.h"

namespace {

// The most of a part file read to tell whether it is a B-rep file: its
// version line comes within the first few lines, all of them short.
const std::streamsize kHeadBytes = 4096;
const int kHeadLines = 8;

// Whether the stream opens like a B-rep file: its version line begins one of
// the first lines of a bounded head. OpenCASCADE would otherwise scan the
// whole file for it and print its complaint on standard output, and a line
// read over a file without a line break would hold the whole file.
bool LooksLikeBRep(std::istream& in) {
  std::string head(static_cast<size_t>(kHeadBytes), '\0');
  in.read(&head[0], kHeadBytes);
  head.resize(static_cast<size_t>(in.gcount()));
  in.clear();
  size_t start = 0;
  for (int i = 0; i < kHeadLines && start < head.size(); ++i) {
    if (head.compare(start, 18, "CASCADE Topology V") == 0) {
      in.seekg(0);
      return static_cast<bool>(in);
    }
    size_t end = head.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Keeps why the part file could not be taken, and gives E_FAIL.
HRESULT NotAPart(const std::string& path, const char* why) {
  QORFailureReasons::Record(QorFailureExchange, E_FAIL, "the part file " + path + " " + why);
  return E_FAIL;
}

// Whether the shape holds anything at all: a compound read from a file that
// has only a header is null or empty.
bool HoldsGeometry(const TopoDS_Shape& shape) {
  if (shape.IsNull()) return false;
  TopExp_Explorer vertices(shape, TopAbs_VERTEX);
  return vertices.More();
}

}  // namespace

QORMetaClass* QORBRepInputDocument::MetaObject() {
  static QORMetaClass* meta =
      fct_RetrieveMetaObject(ClassName(), 0, QORBaseUnknown::MetaObject(), "QORNull",
                             "QORPlatform", sizeof(QORBRepInputDocument));
  return meta;
}

HRESULT QORBRepInputDocument::OpenDocument(const QORUnicodeString& path) {
  _shape.Nullify();
  _usPath = path;
  _hasPath = true;
  if (path.IsEmpty()) return E_INVALIDARG;
  // BRepTools::Read accepts any stream and says little about why it failed,
  // so a file that cannot be opened (or is no regular file: a FIFO or a
  // device would block or never end) is told apart from one that is no B-rep.
  FILE* file = nullptr;
  QOR_RETURN_IF_FAILED(QOROpenRegularFile(path, file));
  QORFileStreamBuffer buffer(file);

  TopoDS_Shape shape;
  try {
    std::istream in(&buffer);
    if (!in || !LooksLikeBRep(in))
      return NotAPart(path.ToUTF8(),
                      "is not an OpenCASCADE B-rep file (no \"CASCADE Topology V\" line among "
                      "its first lines)");
    BRep_Builder builder;
    // OpenCASCADE tells of a damaged file on std::cout, which is the
    // caller's standard output; the result code says it instead.
    std::ostringstream complaints;
    std::streambuf* saved = std::cout.rdbuf(complaints.rdbuf());
    // On a truncated file OpenCASCADE's reader loops for ever, looking for
    // the "*" that ends a list; failing on the first read past the end stops
    // it with an exception instead.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    try {
      BRepTools::Read(shape, in, builder);
    } catch (...) {
      std::cout.rdbuf(saved);
      throw;
    }
    std::cout.rdbuf(saved);
    if (in.bad()) return NotAPart(path.ToUTF8(), "cannot be read to its end");
  } catch (const Standard_Failure&) {
    return NotAPart(path.ToUTF8(), "is a damaged B-rep file (OpenCASCADE could not read it)");
  } catch (...) {
    // std::ios_base::failure from the stream, among others
    return NotAPart(path.ToUTF8(), "is a damaged or cut-short B-rep file");
  }
  if (!HoldsGeometry(shape)) return NotAPart(path.ToUTF8(), "holds no geometry");
  _shape = shape;
  return S_OK;
}

HRESULT QORBRepInputDocument::GetDocumentPath(QORUnicodeString& path) {
  if (!_hasPath) return S_FALSE;
  path = _usPath;
  return S_OK;
}

HRESULT QORBRepInputDocument::GetDocumentFormat(QORUnicodeString& format) {
  format = "brep";
  return S_OK;
}

HRESULT QORBRepInputDocument::HasContent() { return _shape.IsNull() ? S_FALSE : S_OK; }

HRESULT QORBRepInputDocument::GetSolidCount(int& count) {
  if (_shape.IsNull()) return E_UNEXPECTED;
  int n = 0;
  for (TopExp_Explorer e(_shape, TopAbs_SOLID); e.More(); e.Next()) ++n;
  count = n;
  return S_OK;
}

HRESULT QORBRepInputDocument::GetBoundingBox(double box[6]) {
  if (_shape.IsNull() || !box) return E_UNEXPECTED;
  Bnd_Box bounds;
  try {
    BRepBndLib::AddOptimal(_shape, bounds, /*useTriangulation=*/false, /*useShapeTolerance=*/false);
  } catch (const Standard_Failure&) {
    return E_FAIL;
  }
  if (bounds.IsVoid()) return E_UNEXPECTED;
  bounds.Get(box[0], box[1], box[2], box[3], box[4], box[5]);
  return S_OK;
}

HRESULT QORBRepInputDocument::CloseDocument() {
  _shape.Nullify();
  return S_OK;
}
