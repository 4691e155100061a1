// The input document of the data-exchange framework: it reads a part file
// (an OpenCASCADE B-rep file) and holds its shape as the document's content,
// which an output document then takes.
//
// Create it by class name with QORInstantiateComponent("Input_XCADQ8Part",
// IID_QORIExchangeInputDocument, ...). The operations below keep their order:
// callers may rely on the position of each one.
// Thread safety: one document is used by one thread at a time.
#pragma once

#include "component/QORBaseUnknown.h"
#include "system/QORUnicodeString.h"

QOR_DECLARE_IID(QORIExchangeInputDocument);

class QOR_PLATFORM_EXPORT QORIExchangeInputDocument : public QORBaseUnknown {
 public:
  static const QORIID& IID() { return IID_QORIExchangeInputDocument; }

  // 1. Reads the part file at "path". Returns S_OK; E_INVALIDARG for an
  // empty path; the errno-based code when the file cannot be opened (for a
  // missing file 0x80070002); E_FAIL when it is not a B-rep or holds no
  // shape. On failure the document is left without content. Opening again
  // replaces the content.
  virtual HRESULT OpenDocument(const QORUnicodeString& path) = 0;

  // 2. The path of the part file last given to OpenDocument (also after a
  // failed open). Returns S_OK, or S_FALSE (output untouched) when none.
  virtual HRESULT GetDocumentPath(QORUnicodeString& path) = 0;

  // 3. The format of the document's file: "brep". Returns S_OK.
  virtual HRESULT GetDocumentFormat(QORUnicodeString& format) = 0;

  // 4. S_OK when the document holds content, S_FALSE when not.
  virtual HRESULT HasContent() = 0;

  // 5. Number of solids in the content. Returns S_OK, or E_UNEXPECTED
  // (output untouched) without content.
  virtual HRESULT GetSolidCount(int& count) = 0;

  // 6. The exact bounding box of the content's geometry (not of a mesh), as
  // xmin, ymin, zmin, xmax, ymax, zmax. Returns S_OK, or E_UNEXPECTED
  // (output untouched) without content or for a void box.
  virtual HRESULT GetBoundingBox(double box[6]) = 0;

  // 7. Drops the content. Returns S_OK, also when there was none.
  virtual HRESULT CloseDocument() = 0;
};
typedef QORSmartPtr<QORIExchangeInputDocument> QORIExchangeInputDocument_var;
