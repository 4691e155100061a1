// The package manifest: SetKVDXXML finds the package's root object (the
// element whose "id" is the first "rootRefs" value) and reads the external
// identifier from the first "UniqueID" element below it.
#include "QORFailureReasons.h"
#include "QORSystem.h"
#include "QORTyxHelper.h"
#include "QORXMLDOM.h"

namespace {

// A node list whose length cannot be had is a broken XML service, not a
// property of the manifest: it does not return.
#define TYX_ASSERT_SUCCEEDED(hr)                                                              \
  do {                                                                                        \
    if (FAILED(hr)) QORFatalError("AssertionFailed:SUCCEEDED(hr)", "QORTyxHelper", __LINE__); \
  } while (0)

const QORUnicodeString& ExternalName() {
  static const QORUnicodeString external("External");
  return external;
}

// Evaluates "xpath" on "document" into "list", with "$ref" bound to "ref"
// when one is given. Returns the first failing step's result (a success
// code with a null list when a step gave nothing).
HRESULT Evaluate(QORIDOMDocument_var& document, const char* xpath, const QORUnicodeString* ref,
                 QORIDOMNodeList_var& list) {
  QORIXMLXPathFactory_var factory(document);
  if (!factory) return S_OK;
  QORIXMLXPathExpression_var expression;
  HRESULT hr = factory->CreateExpression(xpath, expression);
  if (FAILED(hr) || !expression) return hr;
  if (ref) {
    // The reference is a literal: bound, never pasted into the expression.
    hr = expression->SetVariable("ref", *ref);
    if (FAILED(hr)) return hr;
  }
  return expression->EvaluateAsNodeList(list);
}

}  // namespace

HRESULT QORTyxHelper::SetKVDXXML(const QORUnicodeString& manifestPath) {
  _uXMLPath = "";
  QORIXMLDOMDocumentBuilder_var builder;
  HRESULT hr = CreateQORIXMLDOMDocumentBuilder(builder, CLSID_XML4C_DOM);
  if (FAILED(hr) || !builder) return hr;
  s_QORTyxTrace.TraPrint(
      "=== QORTyxHelper::SetKVDXXML === CreateQORIXMLDOMDocumentBuilder ok ===\n");

  QORListValQORUnicodeString optionKeys, optionValues;
  optionKeys.Append("QORDoValidation");
  optionValues.Append("false");
  QORIDOMDocument_var document;
  hr = builder->Parse(manifestPath, document, optionKeys, optionValues, nullptr, nullptr);
  if (FAILED(hr) || !document) return hr;
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === Parse ok ===\n");

  // The root reference: the whole value of the first rootRefs attribute.
  QORIDOMNodeList_var refs;
  hr = Evaluate(document, "//*[@rootRefs]/attribute::rootRefs", nullptr, refs);
  if (FAILED(hr) || !refs) return hr;
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === EvaluateAsNodeList-1 ok ===\n");
  int length = 0;
  hr = refs->GetLength(length);
  TYX_ASSERT_SUCCEEDED(hr);
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === GetLength = %d ===\n", length);
  if (length <= 0) {
    QORFailureReasons::Record(QorFailureLibrary, E_FAIL,
                              "the manifest " + manifestPath.ToUTF8() +
                                  " names no root: no element has a rootRefs attribute");
    return E_FAIL;
  }
  QORIDOMNode_var refNode;
  hr = refs->Item(0, refNode);
  if (FAILED(hr) || !refNode) return hr;
  QORUnicodeString rootRef;
  hr = refNode->GetNodeValue(rootRef);
  if (FAILED(hr) || rootRef.IsEmpty()) return hr;

  // The root element: the first element whose id is that reference.
  QORIDOMNodeList_var roots;
  hr = Evaluate(document, "//*[@id = $ref]", &rootRef, roots);
  if (FAILED(hr) || !roots) return hr;
  hr = roots->GetLength(length);
  TYX_ASSERT_SUCCEEDED(hr);
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === EvaluateAsNodeList-2 ok length=%d ===\n",
                         length);
  if (length <= 0) {
    QORFailureReasons::Record(QorFailureLibrary, E_FAIL,
                              "the manifest " + manifestPath.ToUTF8() + " has no element with id '" +
                                  rootRef.ToUTF8() + "', the root that rootRefs names");
    return E_FAIL;
  }
  QORIDOMNode_var rootNode;
  hr = roots->Item(0, rootNode);
  if (FAILED(hr) || !rootNode) return hr;
  QORIDOMElement_var root(rootNode);
  if (!root) return hr;

  // The first UniqueID element below the root.
  QORIDOMNodeList_var uniqueIds;
  hr = root->GetElementsByTagName("UniqueID", uniqueIds);
  if (FAILED(hr)) return hr;
  QORIDOMNode_var uniqueId;
  if (uniqueIds) {
    hr = uniqueIds->GetLength(length);
    TYX_ASSERT_SUCCEEDED(hr);
    if (length > 0) hr = uniqueIds->Item(0, uniqueId);
  }
  if (FAILED(hr) || !uniqueId) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML ===  UniqueID node NOT FOUND :-( ===\n");
    return hr;
  }
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === found UniqueID node ===\n");

  // From here on the manifest counts as read, identifier or not.
  QORIDOMNamedNodeMap_var attributes;
  hr = uniqueId->GetAttributes(attributes);
  int attributeCount = 0;
  if (SUCCEEDED(hr) && attributes) hr = attributes->GetLength(attributeCount);
  if (FAILED(hr) || !attributes || attributeCount <= 0) {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxHelper::SetKVDXXML === UniqueID node has NO CHILDREN :-( ===\n");
    _uXMLPath = manifestPath;
    return hr;
  }

  QORIDOMNode_var external;
  hr = attributes->GetNamedItem(ExternalName(), external);
  bool usable = false;
  if (SUCCEEDED(hr) && external) {
    QORUnicodeString name;
    hr = external->GetNodeName(name);
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === sub node is a <%s> ===\n",
                           name.ConvertToChar());
    usable = SUCCEEDED(hr) && name == ExternalName();
  }
  if (!usable) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === NO External ID node found :-( ===\n");
    _uXMLPath = manifestPath;
    return hr;
  }

  QORIDOMNode_var text;
  hr = external->GetFirstChild(text);
  if (FAILED(hr) || !text) return hr;
  QORUnicodeString value;
  QORListValQORUnicodeString noKeys, noValues;
  hr = builder->WriteToString(text, value, noKeys, noValues);
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === External ID value <%s> ===\n",
                         value.ConvertToChar());
  _usExternalID = value;
  _uXMLPath = manifestPath;
  return hr;
}
