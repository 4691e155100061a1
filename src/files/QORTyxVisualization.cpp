// Converting a part file into the tessellated visualization file beside it,
// through the platform's data-exchange documents.
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "exchange/QORIExchangeInputDocument.h"
#include "exchange/QORIExchangeOutputDocument.h"
#include "system/QORFailureReasons.h"

namespace {

const char kInputDocumentClass[] = "Input_XCADQ8Part";
const char kOutputDocumentClass[] = "QORHVLOutputDocument";
const char kVisualizationExtension[] = "hvl";

// Creates the component "className" as the interface I. The handed-out
// reference is released at once; the smart pointer holds its own, and is
// null when the component cannot be created.
template <class I>
QORSmartPtr<I> CreateDocument(const char* className, const QORIID& iid) {
  void* raw = nullptr;
  HRESULT hr = QORInstantiateComponent(className, iid, &raw);
  I* handed = static_cast<I*>(raw);
  QORSmartPtr<I> document;
  if (SUCCEEDED(hr) && handed) document = QORSmartPtr<I>(QORCast<I>(handed));
  if (handed) handed->Release();
  return document;
}

// The part file path with the text after its last "." replaced by "hvl".
// Refused (E_INVALIDARG) when the file name has no extension: the path would
// then name the part file itself, which writing would destroy, or, with a
// point only in a folder name, a file outside the part's folder.
HRESULT BuildVisualizationPath(const QORFilePath& partFile, QORFilePath& path) {
  QORFilePath candidate = partFile;
  int point = partFile.SearchSubString(".", 0, QORSearchLast);
  QORUnicodeString extension;
  if (point >= 0) extension = partFile.SubString(point + 1, -1);
  candidate.ReplaceSubString(extension, kVisualizationExtension);
  if (candidate == partFile || extension.SearchSubString("/", 0, QORSearchFirst) >= 0) {
    QORFailureReasons::Record(QorFailureLibrary, E_INVALIDARG,
                              "the part file " + partFile.ToUTF8() +
                                  " has no extension to replace by hvl: its visualization file "
                                  "would be the part file itself or lie outside its folder");
    return E_INVALIDARG;
  }
  path = candidate;
  return S_OK;
}

}  // namespace

HRESULT QORTyxHelper::GetHVLFromQORPart(QORFilePath& partFile, QORFilePath& visualizationFile) try {
  TyxBeginOperation();
  QORIExchangeInputDocument_var input =
      CreateDocument<QORIExchangeInputDocument>(kInputDocumentClass, IID_QORIExchangeInputDocument);
  if (!input) return E_NOTIMPL;
  // A part file that cannot be read leaves the input without content, and
  // handing it to the output fails below.
  input->OpenDocument(QORUnicodeString(partFile));

  QORIExchangeOutputDocument_var output = CreateDocument<QORIExchangeOutputDocument>(
      kOutputDocumentClass, IID_QORIExchangeOutputDocument);
  if (!output) return E_NOTIMPL;
  TYX_RETURN_IF_FAILED(output->PrepareDocument());

  QORListValQORUnicodeString names;
  QORListValQORUnicodeString values;
  names.Append("Geometry_type");
  values.Append("Tessellated");
  TYX_RETURN_IF_FAILED(output->SetOptions(names, values));
  TYX_RETURN_IF_FAILED(output->SetInputDocument(input));

  QORFilePath path;
  TYX_RETURN_IF_FAILED(BuildVisualizationPath(partFile, path));
  visualizationFile = path;
  HRESULT hr = output->WriteDocument(visualizationFile);

  input->CloseDocument();
  input = nullptr;
  output->CloseDocument();
  output = nullptr;
  return hr;
} catch (...) {
  return TyxResultOfException();
}
