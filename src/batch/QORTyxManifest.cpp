// The package manifest: SetKVDXXML finds the package's root object (the
// element whose "id" is the first "rootRefs" value) and reads the external
// identifier from the first "UniqueID" element below it.
//
// The root is found by one streaming read of the manifest, which builds no
// document; a builder that cannot stream has it found with the document
// and XPath. Both give the same results and trace lines.
#include <cstring>
#include <string>

#include "QORTyxHelper.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"
#include "xml/QORXMLDOM.h"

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

// Traces what was found of the root: the number of rootRefs attributes and,
// when the search went that far, of elements with the root's id.
void TraceRootRefs(int rootRefs) {
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === Parse ok ===\n");
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === EvaluateAsNodeList-1 ok ===\n");
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === GetLength = %d ===\n", rootRefs);
}
// The two ways a manifest names no root, with their reasons.
HRESULT NoRootRefs(const QORUnicodeString& path) {
  QORFailureReasons::Record(
      QorFailureLibrary, E_FAIL,
      "the manifest " + path.ToUTF8() + " names no root: no element has a rootRefs attribute");
  return E_FAIL;
}
HRESULT NoRoot(const QORUnicodeString& path, const std::string& rootRef) {
  QORFailureReasons::Record(QorFailureLibrary, E_FAIL,
                            "the manifest " + path.ToUTF8() + " has no element with id '" +
                                rootRef + "', the root that rootRefs names");
  return E_FAIL;
}

void TraceRoots(int roots) {
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::SetKVDXXML === EvaluateAsNodeList-2 ok length=%d ===\n",
                         roots);
}

// ---- The streaming read ------------------------------------------------------

// Meets the manifest's elements in document order. It counts the rootRefs
// attributes and keeps the first value; it counts the elements whose id is
// that value and keeps a copy of the first UniqueID element below the first
// of them. An element with an id before the root reference was known may be
// the root: the manifest is then read a second time with the reference.
class RootFinder : public QORIXMLStreamHandler {
 public:
  RootFinder() = default;
  explicit RootFinder(const std::string& rootRef) : _rootRef(rootRef), _refKnown(true) {}

  HRESULT OnElement(QORIXMLStreamElement& element) override {
    if (element.GetAttribute("rootRefs", _value) == S_OK && _rootRefs++ == 0 && !_refKnown) {
      _rootRef = _value;
      _refKnown = true;
    }
    if (_rootDepth >= 0) {
      // Below the root until an element as shallow as the root comes.
      if (element.GetDepth() <= _rootDepth) {
        _rootDepth = -1;
      } else if (strcmp(element.GetName(), "UniqueID") == 0) {
        _keepResult = element.Keep(_uniqueId);
        _rootDepth = -1;
      }
    }
    if (element.GetAttribute("id", _value) != S_OK) return S_OK;
    if (!_refKnown) {
      _idBeforeRef = true;
    } else if (_value == _rootRef && _roots++ == 0) {
      _rootDepth = element.GetDepth();
    }
    return S_OK;
  }

  int RootRefs() const { return _rootRefs; }
  const std::string& RootRef() const { return _rootRef; }
  bool IdBeforeRef() const { return _idBeforeRef; }
  int Roots() const { return _roots; }
  HRESULT KeepResult() const { return _keepResult; }
  QORIDOMElement_var& UniqueId() { return _uniqueId; }

 private:
  std::string _rootRef;
  bool _refKnown = false;
  int _rootRefs = 0;
  bool _idBeforeRef = false;
  int _roots = 0;
  int _rootDepth = -1;  // while below the first root: its depth
  HRESULT _keepResult = S_OK;
  QORIDOMElement_var _uniqueId;
  std::string _value;
};

// Finds the root's first UniqueID element by reading the manifest as a
// stream. Returns E_NOTIMPL, with nothing traced, when the builder cannot
// stream; otherwise what the XPath search returns (below).
HRESULT StreamToUniqueId(QORIXMLDOMDocumentBuilder* builder, const QORUnicodeString& path,
                         const QORListValQORUnicodeString& optionKeys,
                         const QORListValQORUnicodeString& optionValues, QORIDOMNode_var& uniqueId,
                         bool& searched) {
  RootFinder finder;
  HRESULT hr = builder->ParseStream(path, finder, optionKeys, optionValues);
  if (FAILED(hr)) return hr;
  RootFinder again(finder.RootRef());
  RootFinder* found = &finder;
  if (finder.RootRefs() > 0 && !finder.RootRef().empty() && finder.IdBeforeRef()) {
    hr = builder->ParseStream(path, again, optionKeys, optionValues);
    if (FAILED(hr)) return hr;
    found = &again;
  }
  TraceRootRefs(finder.RootRefs());
  if (finder.RootRefs() <= 0) return NoRootRefs(path);
  if (finder.RootRef().empty()) return S_OK;  // what reading an empty value gives
  TraceRoots(found->Roots());
  if (found->Roots() <= 0) return NoRoot(path, finder.RootRef());
  searched = true;
  uniqueId = found->UniqueId();
  return found->KeepResult();
}

// ---- The document and XPath --------------------------------------------------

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

// Finds the root's first UniqueID element in the parsed manifest. Returns
// the result of the last step, with "searched" set once the UniqueID
// elements below the root were asked for (the UniqueID trace follows) and
// "uniqueId" the first of them, if any.
HRESULT XPathToUniqueId(QORIXMLDOMDocumentBuilder* builder, const QORUnicodeString& path,
                        const QORListValQORUnicodeString& optionKeys,
                        const QORListValQORUnicodeString& optionValues, QORIDOMNode_var& uniqueId,
                        bool& searched) {
  QORIDOMDocument_var document;
  HRESULT hr = builder->Parse(path, document, optionKeys, optionValues, nullptr, nullptr);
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
  if (length <= 0) return NoRootRefs(path);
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
  TraceRoots(length);
  if (length <= 0) return NoRoot(path, rootRef.ToUTF8());
  QORIDOMNode_var rootNode;
  hr = roots->Item(0, rootNode);
  if (FAILED(hr) || !rootNode) return hr;
  QORIDOMElement_var root(rootNode);
  if (!root) return hr;

  // The first UniqueID element below the root.
  QORIDOMNodeList_var uniqueIds;
  hr = root->GetElementsByTagName("UniqueID", uniqueIds);
  if (FAILED(hr)) return hr;
  searched = true;
  if (uniqueIds) {
    hr = uniqueIds->GetLength(length);
    TYX_ASSERT_SUCCEEDED(hr);
    if (length > 0) hr = uniqueIds->Item(0, uniqueId);
  }
  return hr;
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
  QORIDOMNode_var uniqueId;
  bool searched = false;
  hr = StreamToUniqueId(builder, manifestPath, optionKeys, optionValues, uniqueId, searched);
  if (hr == E_NOTIMPL)
    hr = XPathToUniqueId(builder, manifestPath, optionKeys, optionValues, uniqueId, searched);
  if (!searched) return hr;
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
