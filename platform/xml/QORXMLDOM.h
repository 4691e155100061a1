// The platform's XML services: a document builder that parses a file into a
// DOM tree and writes nodes out as text, the DOM interfaces (document, node,
// element, node list, attribute map) and XPath (a document seen as an XPath
// factory, expressions evaluated to node lists in document order).
//
// Parsing is safe for outside input: only regular files are read (as far as
// their size at the open), no network access, external entities and
// external DTDs are never loaded, entity references are kept as they are
// (not substituted) and libxml2's amplification limits stay on. Values read
// with the internal entities they refer to stay within the bounds of
// QORXMLEntityBudget.h; a document beyond them is refused by the parse.
// Parser and XPath errors never reach the terminal; the builder keeps the
// last one (GetLastError).
//
// Every operation returns an HRESULT. Nodes keep their document alive: a
// node, list or expression may outlive the smart pointer of its document.
// Interfaces come in QORSmartPtr "_var" pointers; an out-argument receives
// one reference held by the smart pointer.
//
// Thread safety: a document and everything reached from it are used by one
// thread at a time; different documents may be used on different threads.
#pragma once

#include <functional>
#include <string>

#include "component/QORBaseUnknown.h"
#include "system/QORList.h"
#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

class QORIDOMNode;
class QORIDOMElement;
class QORIDOMDocument;
class QORIDOMNodeList;
class QORIDOMNamedNodeMap;
class QORIXMLXPathExpression;
class QORIXMLXPathFactory;
class QORIXMLDOMDocumentBuilder;
typedef QORSmartPtr<QORIDOMNode> QORIDOMNode_var;
typedef QORSmartPtr<QORIDOMElement> QORIDOMElement_var;
typedef QORSmartPtr<QORIDOMDocument> QORIDOMDocument_var;
typedef QORSmartPtr<QORIDOMNodeList> QORIDOMNodeList_var;
typedef QORSmartPtr<QORIDOMNamedNodeMap> QORIDOMNamedNodeMap_var;
typedef QORSmartPtr<QORIXMLXPathExpression> QORIXMLXPathExpression_var;
typedef QORSmartPtr<QORIXMLXPathFactory> QORIXMLXPathFactory_var;
typedef QORSmartPtr<QORIXMLDOMDocumentBuilder> QORIXMLDOMDocumentBuilder_var;

// The builder implementation of the platform (libxml2).
extern QOR_PLATFORM_EXPORT const QORCLSID CLSID_XML4C_DOM;

// The XML services' result codes (QOR_E_XML_*) are rows of QORResultCodes.def.

// Node kinds, as the DOM numbers them.
enum QORDOMNodeType {
  QORDOMElementNode = 1,
  QORDOMAttributeNode = 2,
  QORDOMTextNode = 3,
  QORDOMCDataNode = 4,
  QORDOMEntityReferenceNode = 5,
  QORDOMProcessingInstructionNode = 7,
  QORDOMCommentNode = 8,
  QORDOMDocumentNode = 9,
  QORDOMOtherNode = 0,
};

// Entity resolver and error handler of a SAX-style parse. The builder takes
// none: external entities are never resolved, and errors are kept by the
// builder. Only null may be passed.
class QOR_PLATFORM_EXPORT QORISAXEntityResolver : public QORBaseUnknown {
 public:
  static const QORIID& IID();
};
class QOR_PLATFORM_EXPORT QORISAXErrorHandler : public QORBaseUnknown {
 public:
  static const QORIID& IID();
};

class QOR_PLATFORM_EXPORT QORIDOMNode : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  virtual QORDOMNodeType GetNodeType() = 0;
  // The qualified name (element or attribute name; "#text", "#document"...).
  virtual HRESULT GetNodeName(QORUnicodeString& name) = 0;
  // The value: an attribute's value, a text or comment node's text. Gives
  // S_FALSE and leaves "value" as it was for nodes without a value
  // (elements, documents).
  virtual HRESULT GetNodeValue(QORUnicodeString& value) = 0;
  // The attributes of an element. Gives S_FALSE and a null map for other
  // nodes.
  virtual HRESULT GetAttributes(QORIDOMNamedNodeMap_var& attributes) = 0;
  // The first child. An attribute has one text child holding its whole
  // value, the internal entities it refers to written out as GetNodeValue
  // reads them (an external entity, never loaded, adds nothing). S_FALSE and
  // null when there is none.
  virtual HRESULT GetFirstChild(QORIDOMNode_var& child) = 0;
  // The next sibling. S_FALSE and null when there is none.
  virtual HRESULT GetNextSibling(QORIDOMNode_var& sibling) = 0;
};

class QOR_PLATFORM_EXPORT QORIDOMElement : public QORIDOMNode {
 public:
  static const QORIID& IID();
  // Every element named "name" below this one (all descendants, not the
  // element itself), in document order; "*" matches every element.
  virtual HRESULT GetElementsByTagName(const QORUnicodeString& name, QORIDOMNodeList_var& list) = 0;
  // The value of attribute "name"; S_FALSE (value unchanged) when absent.
  virtual HRESULT GetAttribute(const QORUnicodeString& name, QORUnicodeString& value) = 0;
};

class QOR_PLATFORM_EXPORT QORIDOMDocument : public QORIDOMNode {
 public:
  static const QORIID& IID();
  // The root element; S_FALSE and null for a document without one.
  virtual HRESULT GetDocumentElement(QORIDOMElement_var& element) = 0;
  // Every element named "name" in the document, in document order.
  virtual HRESULT GetElementsByTagName(const QORUnicodeString& name, QORIDOMNodeList_var& list) = 0;
};

class QOR_PLATFORM_EXPORT QORIDOMNodeList : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  virtual HRESULT GetLength(int& length) = 0;
  // The node at "index" (from 0). E_INVALIDARG out of range.
  virtual HRESULT Item(int index, QORIDOMNode_var& node) = 0;
};

class QOR_PLATFORM_EXPORT QORIDOMNamedNodeMap : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  virtual HRESULT GetLength(int& length) = 0;
  // The attribute named "name"; S_FALSE and null when absent.
  virtual HRESULT GetNamedItem(const QORUnicodeString& name, QORIDOMNode_var& node) = 0;
  // The attribute at "index" (from 0), in document order. E_INVALIDARG out
  // of range.
  virtual HRESULT Item(int index, QORIDOMNode_var& node) = 0;
};

// A compiled XPath expression on one document.
class QOR_PLATFORM_EXPORT QORIXMLXPathExpression : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // Binds the variable "$name" to the string "value" for later evaluations.
  // A literal compared in an expression goes through a variable, so that no
  // character of it (quotes included) can change the expression. Returns
  // S_OK, or E_INVALIDARG for an empty name.
  virtual HRESULT SetVariable(const QORUnicodeString& name, const QORUnicodeString& value) = 0;
  // Evaluates the expression to the nodes it selects, in document order.
  // Returns S_OK, QOR_E_XML_XPATH when evaluation fails (an unbound
  // variable, for one), or E_INVALIDARG when the result is not a node-set.
  virtual HRESULT EvaluateAsNodeList(QORIDOMNodeList_var& list) = 0;
};

// A document seen as the factory of XPath expressions on it: cast a
// document's smart pointer (QORIXMLXPathFactory_var factory(document)).
class QOR_PLATFORM_EXPORT QORIXMLXPathFactory : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // Compiles "xpath". Returns S_OK, or QOR_E_XML_XPATH for invalid XPath.
  virtual HRESULT CreateExpression(const QORUnicodeString& xpath,
                                   QORIXMLXPathExpression_var& expression) = 0;
};

// An element as a streaming parse meets it (ParseStream): its name, depth
// and attributes, not its content. Valid only during the handler's call.
class QOR_PLATFORM_EXPORT QORIXMLStreamElement {
 public:
  // The qualified name, as GetNodeName gives it (UTF-8).
  virtual const char* GetName() = 0;
  // 0 for the document element, 1 for its children, and so on.
  virtual int GetDepth() = 0;
  // The value of the attribute "name" that has no namespace (what the
  // XPath step @name selects), as GetNodeValue reads it: internal entity
  // references expanded (UTF-8). Returns S_OK, or S_FALSE when the element
  // has none ("value" left as it was).
  virtual HRESULT GetAttribute(const char* name, std::string& value) = 0;
  // A DOM element of its own with this element's name and attributes (as
  // the document's element gives them: names, order, values, first
  // children) and without children, that stays valid after the parse; the
  // builder writes its nodes out as it writes a document's. Returns S_OK,
  // or E_OUTOFMEMORY.
  virtual HRESULT Keep(QORIDOMElement_var& element) = 0;

 protected:
  ~QORIXMLStreamElement() = default;
};

// Receives the elements of a streaming parse.
class QOR_PLATFORM_EXPORT QORIXMLStreamHandler {
 public:
  virtual ~QORIXMLStreamHandler() = default;
  // Called for each element of the document, in document order (elements
  // inside entities are not the document's). A failure code stops the
  // parse, which returns it.
  virtual HRESULT OnElement(QORIXMLStreamElement& element) = 0;
};

class QOR_PLATFORM_EXPORT QORIXMLDOMDocumentBuilder : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // Parses the file at "path" into "document". Options go as parallel lists
  // of keys and values; the one key known is "QORDoValidation" ("true" or
  // "false", default "false"): with "true" the document is validated against
  // its internal DTD subset (external DTDs are never loaded), and one
  // without a DTD fails validation. "resolver" and "handler" must be null.
  // Returns S_OK, E_INVALIDARG for unknown options, mismatched lists or a
  // non-null resolver or handler, a file-open code for an unreadable file
  // (E_INVALIDARG for one that is not a regular file), QOR_E_XML_PARSE for
  // XML that is not well formed or whose entities would expand beyond the
  // bounds, QOR_E_XML_INVALID for a failed validation.
  virtual HRESULT Parse(const QORUnicodeString& path, QORIDOMDocument_var& document,
                        const QORListValQORUnicodeString& optionKeys,
                        const QORListValQORUnicodeString& optionValues,
                        QORISAXEntityResolver* resolver, QORISAXErrorHandler* handler) = 0;
  // Reads the file at "path" as Parse does (the same options, safety and
  // bounds), without building the document: "handler" meets each element
  // in turn, and the whole file is read, so that the result is that of
  // Parse (S_OK only for a well-formed document). Memory stays that of one
  // element, however long the file. Returns what Parse returns, the
  // handler's failure, or E_NOTIMPL when this builder cannot stream the
  // parse asked for (validation, or a builder without streaming, which is
  // the default): Parse it then.
  virtual HRESULT ParseStream(const QORUnicodeString& path, QORIXMLStreamHandler& handler,
                              const QORListValQORUnicodeString& optionKeys,
                              const QORListValQORUnicodeString& optionValues);
  // The same from "size" bytes in memory ("baseName" names them in errors).
  virtual HRESULT ParseMemory(const char* bytes, size_t size, const QORUnicodeString& baseName,
                              QORIDOMDocument_var& document,
                              const QORListValQORUnicodeString& optionKeys,
                              const QORListValQORUnicodeString& optionValues) = 0;
  // Writes "node" out as XML text (a text node as its escaped text, an
  // element with its content). No option keys are known yet: both lists
  // must be empty or of equal length with unknown keys ignored.
  // Returns S_OK, or E_INVALIDARG for a null node or one of another builder's
  // implementation.
  virtual HRESULT WriteToString(QORIDOMNode* node, QORUnicodeString& text,
                                const QORListValQORUnicodeString& optionKeys,
                                const QORListValQORUnicodeString& optionValues) = 0;
  // The message of the last parse or XPath error seen by this builder's
  // documents ("" when none).
  virtual QORUnicodeString GetLastError() = 0;
};

// Creates the document builder of implementation "clsid" (CLSID_XML4C_DOM).
// Returns S_OK, E_NOTIMPL for another implementation, or E_FAIL (with the
// reason kept) when libxml2 cannot be loaded.
QOR_PLATFORM_EXPORT HRESULT CreateQORIXMLDOMDocumentBuilder(QORIXMLDOMDocumentBuilder_var& builder,
                                                            const QORCLSID& clsid);

// Replaces how builders are created (a test double); an empty function puts
// the libxml2 builder back. The factory gives a builder with one reference
// (the caller's), or null for E_NOTIMPL. Returns the factory it replaced.
typedef std::function<QORIXMLDOMDocumentBuilder*(const QORCLSID&)> QORXMLBuilderFactory;
QOR_PLATFORM_EXPORT QORXMLBuilderFactory
QORSetXMLDOMDocumentBuilderFactory(QORXMLBuilderFactory factory);
