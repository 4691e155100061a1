// The XML services on libxml2: the document builder, the DOM wrappers and
// XPath. Each wrapper holds the parsed tree through a shared state, so that
// the tree lives as long as anything reached from it.
#include "xml/QORXMLDOM.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "system/QORFailureReasons.h"
#include "system/QORServiceLibraries.h"
#include "system/QORSystem.h"
#include "xml/QORXMLEntityBudget.h"
#include "xml/QORXMLStreamReader.h"

const QORCLSID CLSID_XML4C_DOM = {"XML4C_DOM"};

#define QOR_XML_DEFINE_IID(Interface)       \
  const QORIID& Interface::IID() {          \
    static const QORIID iid = {#Interface}; \
    return iid;                             \
  }
QOR_XML_DEFINE_IID(QORISAXEntityResolver)
QOR_XML_DEFINE_IID(QORISAXErrorHandler)
QOR_XML_DEFINE_IID(QORIDOMNode)
QOR_XML_DEFINE_IID(QORIDOMElement)
QOR_XML_DEFINE_IID(QORIDOMDocument)
QOR_XML_DEFINE_IID(QORIDOMNodeList)
QOR_XML_DEFINE_IID(QORIDOMNamedNodeMap)
QOR_XML_DEFINE_IID(QORIXMLXPathExpression)
QOR_XML_DEFINE_IID(QORIXMLXPathFactory)
QOR_XML_DEFINE_IID(QORIXMLDOMDocumentBuilder)

namespace {

// ---- Errors ------------------------------------------------------------------

// Where the errors of one builder and its documents are kept.
struct ErrorSink {
  std::string last;
};
typedef std::shared_ptr<ErrorSink> ErrorSinkPtr;

void KeepStructuredError(void* context, xmlErrorPtr error) {
  auto* sink = static_cast<ErrorSink*>(context);
  if (!sink || !error) return;
  std::string message = error->message ? error->message : "XML error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (error->file && error->line > 0)
    message = std::string(error->file) + ":" + std::to_string(error->line) +
              (error->int2 > 0 ? ":" + std::to_string(error->int2) : std::string()) + ": " +
              message;
  // The first error of a parse is the one that explains it.
  if (sink->last.empty()) sink->last = message;
}

void KeepGenericError(void* context, const char* format, ...) {
  auto* sink = static_cast<ErrorSink*>(context);
  if (!sink || !format || !sink->last.empty()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink->last = text;
  while (!sink->last.empty() && (sink->last.back() == '\n' || sink->last.back() == ' '))
    sink->last.pop_back();
}

// Routes libxml2's errors of this thread into "sink" for the scope, and puts
// the previous handlers back afterwards: nothing is printed.
class ScopedXmlErrors {
 public:
  explicit ScopedXmlErrors(ErrorSink* sink)
      : _structured(xmlStructuredError),
        _structuredContext(xmlStructuredErrorContext),
        _generic(xmlGenericError),
        _genericContext(xmlGenericErrorContext) {
    sink->last.clear();
    xmlSetStructuredErrorFunc(sink, KeepStructuredError);
    xmlSetGenericErrorFunc(sink, KeepGenericError);
  }
  ~ScopedXmlErrors() {
    xmlSetStructuredErrorFunc(_structuredContext, _structured);
    xmlSetGenericErrorFunc(_genericContext, _generic);
  }
  ScopedXmlErrors(const ScopedXmlErrors&) = delete;
  ScopedXmlErrors& operator=(const ScopedXmlErrors&) = delete;

 private:
  xmlStructuredErrorFunc _structured;
  void* _structuredContext;
  xmlGenericErrorFunc _generic;
  void* _genericContext;
};

// ---- Shared state --------------------------------------------------------------

// The parsed tree, shared by the document and every wrapper reached from it.
struct DocState {
  DocState(xmlDocPtr d, ErrorSinkPtr s) : doc(d), sink(std::move(s)) {}
  ~DocState() {
    if (doc) xmlFreeDoc(doc);
  }
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;
  xmlDocPtr doc;
  ErrorSinkPtr sink;
};
typedef std::shared_ptr<DocState> DocStatePtr;

QORUnicodeString FromXml(const xmlChar* text) {
  QORUnicodeString result;
  if (text) {
    const char* narrow = reinterpret_cast<const char*>(text);
    result.BuildFromUTF8(narrow, strlen(narrow));
  }
  return result;
}

const xmlChar* ToXml(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

std::string QualifiedName(xmlNodePtr node) {
  std::string name = node->name ? reinterpret_cast<const char*>(node->name) : "";
  if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns &&
      node->ns->prefix)
    name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
  return name;
}

// Gives "object" (one reference, its creator's) to "out", which keeps its
// own reference.
template <class Smart, class Object>
void Hand(Smart& out, Object* object) {
  out = object;
  object->Release();
}

// The libxml2 node behind any of our node wrappers.
class NodeHandle {
 public:
  virtual ~NodeHandle() = default;
  virtual xmlNodePtr RawNode() const = 0;
  virtual const DocStatePtr& State() const = 0;
};

QORIDOMNode_var WrapNode(const DocStatePtr& state, xmlNodePtr node);

// ---- Node lists and attribute maps -------------------------------------------

class NodeListImpl : public QORIDOMNodeList {
 public:
  NodeListImpl(DocStatePtr state, std::vector<xmlNodePtr> nodes)
      : _state(std::move(state)), _nodes(std::move(nodes)) {}
  HRESULT GetLength(int& length) override {
    length = static_cast<int>(_nodes.size());
    return S_OK;
  }
  HRESULT Item(int index, QORIDOMNode_var& node) override {
    if (index < 0 || index >= static_cast<int>(_nodes.size())) return E_INVALIDARG;
    node = WrapNode(_state, _nodes[index]);
    return node ? S_OK : E_FAIL;
  }

 protected:
  void* FindInterface(const QORIID& iid) override {
    return iid == QORIDOMNodeList::IID() ? static_cast<QORIDOMNodeList*>(this) : nullptr;
  }

 private:
  DocStatePtr _state;
  std::vector<xmlNodePtr> _nodes;
};

class AttributeMapImpl : public QORIDOMNamedNodeMap {
 public:
  AttributeMapImpl(DocStatePtr state, xmlNodePtr element)
      : _state(std::move(state)), _element(element) {}
  HRESULT GetLength(int& length) override {
    length = 0;
    for (xmlAttrPtr a = _element->properties; a; a = a->next) ++length;
    return S_OK;
  }
  HRESULT GetNamedItem(const QORUnicodeString& name, QORIDOMNode_var& node) override {
    for (xmlAttrPtr a = _element->properties; a; a = a->next) {
      if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == name.ToUTF8()) {
        node = WrapNode(_state, reinterpret_cast<xmlNodePtr>(a));
        return S_OK;
      }
    }
    node = nullptr;
    return S_FALSE;
  }
  HRESULT Item(int index, QORIDOMNode_var& node) override {
    int i = 0;
    for (xmlAttrPtr a = _element->properties; a; a = a->next, ++i) {
      if (i == index) {
        node = WrapNode(_state, reinterpret_cast<xmlNodePtr>(a));
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }

 protected:
  void* FindInterface(const QORIID& iid) override {
    return iid == QORIDOMNamedNodeMap::IID() ? static_cast<QORIDOMNamedNodeMap*>(this) : nullptr;
  }

 private:
  DocStatePtr _state;
  xmlNodePtr _element;
};

// Every element named "name" ("*": every one) below "parent", in document
// order; "parent" itself is included when "self" is true.
void CollectElements(xmlNodePtr parent, const std::string& name, bool self,
                     std::vector<xmlNodePtr>& found) {
  if (self && parent->type == XML_ELEMENT_NODE && (name == "*" || QualifiedName(parent) == name))
    found.push_back(parent);
  for (xmlNodePtr child = parent->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE) CollectElements(child, name, true, found);
}

// The parser keeps an attribute's entity references as nodes of their own,
// so that its text comes in pieces ("a", &e;, "b"). Its children become the
// one text node of its value, as GetNodeValue reads it, so that the first
// child is the whole text.
void JoinAttributeText(xmlDocPtr doc, xmlNodePtr attribute) {
  xmlNodePtr first = attribute->children;
  if (!first || (first->type == XML_TEXT_NODE && !first->next)) return;
  xmlChar* value = xmlNodeListGetString(doc, first, 1);
  xmlNodePtr text = xmlNewDocText(doc, value ? value : BAD_CAST "");
  if (value) xmlFree(value);
  if (!text) return;
  xmlFreeNodeList(attribute->children);
  text->parent = attribute;
  attribute->children = attribute->last = text;
}

// Joins the value of every attribute of the tree that refers to entities,
// so that XPath compares what GetNodeValue reads: libxml2's XPath hashes an
// attribute's value from its text pieces only, and an id that begins with
// an entity reference never equalled its own value.
void JoinEntityAttributes(xmlDocPtr doc) {
  xmlNodePtr node = xmlDocGetRootElement(doc);
  while (node) {
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr a = node->properties; a; a = a->next)
        JoinAttributeText(doc, reinterpret_cast<xmlNodePtr>(a));
      if (node->children) {
        node = node->children;
        continue;
      }
    }
    while (node && !node->next) {
      node = node->parent;
      if (node && node->type != XML_ELEMENT_NODE) node = nullptr;
    }
    if (node) node = node->next;
  }
}

// ---- Nodes ---------------------------------------------------------------------

template <class I>
class NodeBase : public I, public NodeHandle {
 public:
  NodeBase(DocStatePtr state, xmlNodePtr node) : _state(std::move(state)), _node(node) {}
  xmlNodePtr RawNode() const override { return _node; }
  const DocStatePtr& State() const override { return _state; }

  QORDOMNodeType GetNodeType() override {
    switch (_node->type) {
      case XML_ELEMENT_NODE:
        return QORDOMElementNode;
      case XML_ATTRIBUTE_NODE:
        return QORDOMAttributeNode;
      case XML_TEXT_NODE:
        return QORDOMTextNode;
      case XML_CDATA_SECTION_NODE:
        return QORDOMCDataNode;
      case XML_ENTITY_REF_NODE:
        return QORDOMEntityReferenceNode;
      case XML_PI_NODE:
        return QORDOMProcessingInstructionNode;
      case XML_COMMENT_NODE:
        return QORDOMCommentNode;
      case XML_DOCUMENT_NODE:
        return QORDOMDocumentNode;
      default:
        return QORDOMOtherNode;
    }
  }

  HRESULT GetNodeName(QORUnicodeString& name) override {
    switch (_node->type) {
      case XML_TEXT_NODE:
        name = "#text";
        break;
      case XML_CDATA_SECTION_NODE:
        name = "#cdata-section";
        break;
      case XML_COMMENT_NODE:
        name = "#comment";
        break;
      case XML_DOCUMENT_NODE:
        name = "#document";
        break;
      default:
        name = QualifiedName(_node);
        break;
    }
    return S_OK;
  }

  HRESULT GetNodeValue(QORUnicodeString& value) override {
    switch (_node->type) {
      case XML_ATTRIBUTE_NODE:
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_COMMENT_NODE:
      case XML_PI_NODE: {
        xmlChar* content = xmlNodeGetContent(_node);
        value = FromXml(content);
        if (content) xmlFree(content);
        return S_OK;
      }
      default:
        return S_FALSE;
    }
  }

  HRESULT GetAttributes(QORIDOMNamedNodeMap_var& attributes) override {
    if (_node->type != XML_ELEMENT_NODE) {
      attributes = nullptr;
      return S_FALSE;
    }
    Hand(attributes, new AttributeMapImpl(_state, _node));
    return S_OK;
  }

  HRESULT GetFirstChild(QORIDOMNode_var& child) override {
    if (_node->type == XML_ATTRIBUTE_NODE) JoinAttributeText(_state->doc, _node);
    // An entity reference's children are the entity's declaration: they are
    // not part of this tree.
    xmlNodePtr first = _node->type == XML_ENTITY_REF_NODE ? nullptr : _node->children;
    // An empty attribute value has no text child, as in the DOM.
    if (_node->type == XML_ATTRIBUTE_NODE && first && first->type == XML_TEXT_NODE &&
        !first->next && (!first->content || !*first->content))
      first = nullptr;
    child = first ? WrapNode(_state, first) : nullptr;
    return child ? S_OK : S_FALSE;
  }

  HRESULT GetNextSibling(QORIDOMNode_var& sibling) override {
    xmlNodePtr next = _node->type == XML_ATTRIBUTE_NODE ? nullptr : _node->next;
    sibling = next ? WrapNode(_state, next) : nullptr;
    return sibling ? S_OK : S_FALSE;
  }

 protected:
  void* FindInterface(const QORIID& iid) override {
    return iid == QORIDOMNode::IID() ? static_cast<QORIDOMNode*>(this) : nullptr;
  }

  DocStatePtr _state;
  xmlNodePtr _node;
};

class NodeImpl : public NodeBase<QORIDOMNode> {
 public:
  using NodeBase::NodeBase;
};

class ElementImpl : public NodeBase<QORIDOMElement> {
 public:
  using NodeBase::NodeBase;
  HRESULT GetElementsByTagName(const QORUnicodeString& name, QORIDOMNodeList_var& list) override {
    std::vector<xmlNodePtr> found;
    CollectElements(_node, name.ToUTF8(), false, found);
    Hand(list, new NodeListImpl(_state, std::move(found)));
    return S_OK;
  }
  HRESULT GetAttribute(const QORUnicodeString& name, QORUnicodeString& value) override {
    for (xmlAttrPtr a = _node->properties; a; a = a->next) {
      if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == name.ToUTF8()) {
        xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        value = FromXml(content);
        if (content) xmlFree(content);
        return S_OK;
      }
    }
    return S_FALSE;
  }

 protected:
  void* FindInterface(const QORIID& iid) override {
    if (iid == QORIDOMElement::IID()) return static_cast<QORIDOMElement*>(this);
    return NodeBase::FindInterface(iid);
  }
};

// ---- XPath ---------------------------------------------------------------------

class ExpressionImpl : public QORIXMLXPathExpression {
 public:
  ExpressionImpl(DocStatePtr state, xmlXPathCompExprPtr compiled)
      : _state(std::move(state)), _compiled(compiled) {}
  ~ExpressionImpl() override { xmlXPathFreeCompExpr(_compiled); }

  HRESULT SetVariable(const QORUnicodeString& name, const QORUnicodeString& value) override {
    if (name.IsEmpty()) return E_INVALIDARG;
    _variables[name.ToUTF8()] = value.ToUTF8();
    return S_OK;
  }

  HRESULT EvaluateAsNodeList(QORIDOMNodeList_var& list) override {
    ScopedXmlErrors errors(_state->sink.get());
    xmlXPathContextPtr context = xmlXPathNewContext(_state->doc);
    if (!context) return E_OUTOFMEMORY;
    for (const auto& variable : _variables) {
      // The context owns the value from here and frees it with itself.
      xmlXPathRegisterVariable(context, ToXml(variable.first),
                               xmlXPathNewString(ToXml(variable.second)));
    }
    xmlXPathObjectPtr result = xmlXPathCompiledEval(_compiled, context);
    HRESULT hr = S_OK;
    std::vector<xmlNodePtr> nodes;
    if (!result) {
      hr = QOR_E_XML_XPATH;
    } else if (result->type != XPATH_NODESET) {
      hr = E_INVALIDARG;
    } else if (result->nodesetval) {
      xmlXPathNodeSetSort(result->nodesetval);
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlNodePtr node = result->nodesetval->nodeTab[i];
        // Namespace nodes of a result are copies that die with it.
        if (node && node->type != XML_NAMESPACE_DECL) nodes.push_back(node);
      }
    }
    if (result) xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    if (SUCCEEDED(hr)) Hand(list, new NodeListImpl(_state, std::move(nodes)));
    return hr;
  }

 protected:
  void* FindInterface(const QORIID& iid) override {
    return iid == QORIXMLXPathExpression::IID() ? static_cast<QORIXMLXPathExpression*>(this)
                                                : nullptr;
  }

 private:
  DocStatePtr _state;
  xmlXPathCompExprPtr _compiled;
  std::map<std::string, std::string> _variables;
};

// ---- Documents -----------------------------------------------------------------

// A document is also its XPath factory: both interfaces share one reference
// count, that of the document.
class DocumentImpl : public NodeBase<QORIDOMDocument>, public QORIXMLXPathFactory {
 public:
  explicit DocumentImpl(DocStatePtr state)
      : NodeBase(state, reinterpret_cast<xmlNodePtr>(state->doc)) {}

  ULONG AddRef() override { return QORIDOMDocument::AddRef(); }
  ULONG Release() override { return QORIDOMDocument::Release(); }
  HRESULT QueryInterface(const QORIID& iid, void** out) override {
    return QORIDOMDocument::QueryInterface(iid, out);
  }

  HRESULT GetDocumentElement(QORIDOMElement_var& element) override {
    xmlNodePtr root = xmlDocGetRootElement(_state->doc);
    if (!root) {
      element = nullptr;
      return S_FALSE;
    }
    Hand(element, new ElementImpl(_state, root));
    return S_OK;
  }

  HRESULT GetElementsByTagName(const QORUnicodeString& name, QORIDOMNodeList_var& list) override {
    std::vector<xmlNodePtr> found;
    CollectElements(_node, name.ToUTF8(), false, found);
    Hand(list, new NodeListImpl(_state, std::move(found)));
    return S_OK;
  }

  HRESULT CreateExpression(const QORUnicodeString& xpath,
                           QORIXMLXPathExpression_var& expression) override {
    ScopedXmlErrors errors(_state->sink.get());
    xmlXPathCompExprPtr compiled = xmlXPathCompile(ToXml(xpath.ToUTF8()));
    if (!compiled) return QOR_E_XML_XPATH;
    Hand(expression, new ExpressionImpl(_state, compiled));
    return S_OK;
  }

 protected:
  void* FindInterface(const QORIID& iid) override {
    if (iid == QORIDOMDocument::IID()) return static_cast<QORIDOMDocument*>(this);
    if (iid == QORIXMLXPathFactory::IID()) return static_cast<QORIXMLXPathFactory*>(this);
    return NodeBase::FindInterface(iid);
  }
};

QORIDOMNode_var WrapNode(const DocStatePtr& state, xmlNodePtr node) {
  QORIDOMNode_var wrapped;
  if (!node) return wrapped;
  if (node->type == XML_ELEMENT_NODE) {
    Hand(wrapped, new ElementImpl(state, node));
  } else if (node->type == XML_DOCUMENT_NODE) {
    Hand(wrapped, new DocumentImpl(state));
  } else {
    Hand(wrapped, new NodeImpl(state, node));
  }
  return wrapped;
}

// ---- Streaming -----------------------------------------------------------------

// An element of a streaming parse: the reader's node, valid while the
// handler is called.
class StreamElementImpl final : public QORIXMLStreamElement {
 public:
  StreamElementImpl(xmlNodePtr node, int depth, ErrorSinkPtr sink)
      : _node(node), _depth(depth), _sink(std::move(sink)) {}

  const char* GetName() override {
    if (!_node->ns || !_node->ns->prefix) return reinterpret_cast<const char*>(_node->name);
    _name = QualifiedName(_node);
    return _name.c_str();
  }

  int GetDepth() override { return _depth; }

  HRESULT GetAttribute(const char* name, std::string& value) override {
    for (xmlAttrPtr a = _node->properties; a; a = a->next) {
      if (a->ns || strcmp(reinterpret_cast<const char*>(a->name), name) != 0) continue;
      xmlNodePtr first = a->children;
      if (!first) {
        value.clear();
      } else if (first->type == XML_TEXT_NODE && !first->next) {
        value = first->content ? reinterpret_cast<const char*>(first->content) : "";
      } else {
        xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        value = content ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
      }
      return S_OK;
    }
    return S_FALSE;
  }

  // A document of its own holds the copy: the element with each attribute's
  // whole value as its one text child, as GetFirstChild gives a document's.
  HRESULT Keep(QORIDOMElement_var& element) override {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) return E_OUTOFMEMORY;
    auto state = std::make_shared<DocState>(doc, _sink);
    xmlNodePtr copy = xmlNewDocNode(doc, nullptr, ToXml(QualifiedName(_node)), nullptr);
    if (!copy) return E_OUTOFMEMORY;
    xmlDocSetRootElement(doc, copy);
    for (xmlAttrPtr a = _node->properties; a; a = a->next) {
      xmlAttrPtr attribute =
          xmlNewProp(copy, ToXml(QualifiedName(reinterpret_cast<xmlNodePtr>(a))), nullptr);
      if (!attribute) return E_OUTOFMEMORY;
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
      if (value && *value) {
        xmlNodePtr text = xmlNewDocText(doc, value);
        if (!text) {
          xmlFree(value);
          return E_OUTOFMEMORY;
        }
        text->parent = reinterpret_cast<xmlNodePtr>(attribute);
        attribute->children = attribute->last = text;
      }
      xmlFree(value);
    }
    Hand(element, new ElementImpl(state, copy));
    return S_OK;
  }

 private:
  xmlNodePtr _node;
  int _depth;
  ErrorSinkPtr _sink;
  std::string _name;
};

// ---- The builder ---------------------------------------------------------------

class BuilderImpl : public QORIXMLDOMDocumentBuilder {
 public:
  BuilderImpl() : _sink(std::make_shared<ErrorSink>()) {}

  HRESULT Parse(const QORUnicodeString& path, QORIDOMDocument_var& document,
                const QORListValQORUnicodeString& optionKeys,
                const QORListValQORUnicodeString& optionValues, QORISAXEntityResolver* resolver,
                QORISAXErrorHandler* handler) override {
    _sink->last.clear();
    if (resolver || handler) return E_INVALIDARG;
    std::string bytes;
    HRESULT hr = ReadWholeFile(path, bytes);
    if (FAILED(hr)) {
      QORFailureReasons::Record(QorFailureXml, hr, _sink->last);
      return hr;
    }
    return ParseMemory(bytes.data(), bytes.size(), path, document, optionKeys, optionValues);
  }

  HRESULT ParseMemory(const char* bytes, size_t size, const QORUnicodeString& baseName,
                      QORIDOMDocument_var& document, const QORListValQORUnicodeString& optionKeys,
                      const QORListValQORUnicodeString& optionValues) override {
    bool validate = false;
    HRESULT hr = ReadParseOptions(optionKeys, optionValues, validate);
    if (FAILED(hr)) return hr;
    if ((!bytes && size) || size > static_cast<size_t>(INT_MAX)) return E_INVALIDARG;
    ScopedXmlErrors errors(_sink.get());
    xmlDocPtr doc =
        xmlReadMemory(bytes ? bytes : "", static_cast<int>(size), baseName.ConvertToChar(), nullptr,
                      QORXMLStreamReader::kParseOptions);
    if (!doc) {
      if (_sink->last.empty()) _sink->last = "not well-formed XML";
      QORFailureReasons::Record(QorFailureXml, QOR_E_XML_PARSE, _sink->last);
      return QOR_E_XML_PARSE;
    }
    auto state = std::make_shared<DocState>(doc, _sink);
    QORXMLEntityBudget budget(size);
    if (!budget.CheckDocument(doc)) return Refuse(baseName, budget);
    JoinEntityAttributes(doc);
    if (validate && !Validate(doc)) {
      QORFailureReasons::Record(QorFailureXml, QOR_E_XML_INVALID, _sink->last);
      return QOR_E_XML_INVALID;
    }
    Hand(document, new DocumentImpl(state));
    return S_OK;
  }

  HRESULT ParseStream(const QORUnicodeString& path, QORIXMLStreamHandler& handler,
                      const QORListValQORUnicodeString& optionKeys,
                      const QORListValQORUnicodeString& optionValues) override {
    _sink->last.clear();
    bool validate = false;
    HRESULT hr = ReadParseOptions(optionKeys, optionValues, validate);
    if (FAILED(hr)) return hr;
    if (validate) return E_NOTIMPL;  // validation needs the whole document
    QORXMLStreamReader reader;
    bool met = false;  // the file opened and the parse began
    hr = reader.Read(path, [&](xmlNodePtr node, int depth, long) {
      met = true;
      StreamElementImpl element(node, depth, _sink);
      return handler.OnElement(element);
    });
    if (SUCCEEDED(hr)) return hr;
    if (hr != QOR_E_XML_PARSE) {
      if (!met && !reader.Errors().empty()) {
        _sink->last = reader.Errors().front().message;  // why the file cannot be read
        QORFailureReasons::Record(QorFailureXml, hr, _sink->last);
      }
      return hr;
    }
    if (!reader.Entities().Why().empty()) return Refuse(path, reader.Entities());
    _sink->last = path.ToUTF8() + ": not well-formed XML";
    for (const QORXMLStreamError& e : reader.Errors()) {
      if (e.level < XML_ERR_ERROR) continue;
      _sink->last = path.ToUTF8() + (e.line > 0 ? ":" + std::to_string(e.line) : "") +
                    (e.column > 0 ? ":" + std::to_string(e.column) : "") + ": " + e.message;
      break;
    }
    QORFailureReasons::Record(QorFailureXml, hr, _sink->last);
    return hr;
  }

  HRESULT WriteToString(QORIDOMNode* node, QORUnicodeString& text,
                        const QORListValQORUnicodeString& optionKeys,
                        const QORListValQORUnicodeString& optionValues) override {
    if (!node || optionKeys.Size() != optionValues.Size()) return E_INVALIDARG;
    auto* handle = dynamic_cast<NodeHandle*>(static_cast<QORBaseUnknown*>(node));
    if (!handle) return E_INVALIDARG;
    xmlNodePtr raw = handle->RawNode();
    xmlDocPtr doc = handle->State()->doc;
    ScopedXmlErrors errors(_sink.get());
    if (raw->type == XML_DOCUMENT_NODE) {
      xmlChar* dumped = nullptr;
      int length = 0;
      xmlDocDumpMemory(doc, &dumped, &length);
      if (!dumped) return E_OUTOFMEMORY;
      text.BuildFromUTF8(reinterpret_cast<const char*>(dumped), static_cast<size_t>(length));
      xmlFree(dumped);
      return S_OK;
    }
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return E_OUTOFMEMORY;
    int written = xmlNodeDump(buffer, doc, raw, 0, 0);
    HRESULT hr = written < 0 ? E_FAIL : S_OK;
    if (SUCCEEDED(hr))
      text.BuildFromUTF8(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                         static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return hr;
  }

  QORUnicodeString GetLastError() override { return QORUnicodeString(_sink->last); }

 protected:
  void* FindInterface(const QORIID& iid) override {
    return iid == QORIXMLDOMDocumentBuilder::IID() ? static_cast<QORIXMLDOMDocumentBuilder*>(this)
                                                   : nullptr;
  }

 private:
  // Reads the manifest or document whole, only when it is a regular file
  // and no further than the size it had when it was opened.
  HRESULT ReadWholeFile(const QORUnicodeString& path, std::string& bytes) {
    FILE* file = nullptr;
    uint64_t size = 0;
    HRESULT hr = QOROpenRegularFile(path, file, &size);
    if (FAILED(hr)) {
      QORFailureReason reason;
      _sink->last = QORFailureReasons::GetLast(QorFailureFiles, reason) && reason.code == hr
                        ? reason.text
                        : "cannot read " + path.ToUTF8();
      return hr;
    }
    if (size > static_cast<uint64_t>(INT_MAX)) {
      fclose(file);
      _sink->last = "cannot read " + path.ToUTF8() + ": too large to be read whole (" +
                    std::to_string(size) + " bytes)";
      return E_OUTOFMEMORY;
    }
    bytes.resize(static_cast<size_t>(size));
    size_t got = fread(&bytes[0], 1, bytes.size(), file);
    bool failed = ferror(file) != 0;
    int err = errno;
    fclose(file);
    bytes.resize(got);
    if (failed) {
      _sink->last = "cannot read " + path.ToUTF8() + ": " + strerror(err);
      return QORResultFromErrno(err);
    }
    return S_OK;
  }

  HRESULT ReadParseOptions(const QORListValQORUnicodeString& keys,
                           const QORListValQORUnicodeString& values, bool& validate) {
    if (keys.Size() != values.Size()) return E_INVALIDARG;
    for (int i = 1; i <= keys.Size(); ++i) {
      if (keys[i] != "QORDoValidation") {
        _sink->last = "unknown parse option " + keys[i].ToUTF8();
        return E_INVALIDARG;
      }
      if (values[i] == "true") {
        validate = true;
      } else if (values[i] == "false") {
        validate = false;
      } else {
        _sink->last = "QORDoValidation must be \"true\" or \"false\"";
        return E_INVALIDARG;
      }
    }
    return S_OK;
  }

  // A document whose entities would expand beyond the bounds reads as one
  // that is not well formed.
  HRESULT Refuse(const QORUnicodeString& baseName, const QORXMLEntityBudget& budget) {
    _sink->last = baseName.ToUTF8() +
                  (budget.Line() > 0 ? ":" + std::to_string(budget.Line()) : "") + ": " +
                  budget.Why();
    QORFailureReasons::Record(QorFailureXml, QOR_E_XML_PARSE, _sink->last);
    return QOR_E_XML_PARSE;
  }

  // Validates against the internal DTD subset only; nothing is loaded.
  bool Validate(xmlDocPtr doc) {
    if (!doc->intSubset) {
      _sink->last = "validation asked for, but the document has no DTD";
      return false;
    }
    xmlValidCtxtPtr context = xmlNewValidCtxt();
    if (!context) return false;
    context->userData = _sink.get();
    context->error = KeepGenericError;  // validity errors are kept alike
    context->warning = nullptr;
    int valid = xmlValidateDtd(context, doc, doc->intSubset);
    xmlFreeValidCtxt(context);
    return valid == 1;
  }

  ErrorSinkPtr _sink;
};

QORXMLBuilderFactory& BuilderFactory() {
  static auto* factory = new QORXMLBuilderFactory;
  return *factory;
}

}  // namespace

HRESULT QORIXMLDOMDocumentBuilder::ParseStream(const QORUnicodeString&, QORIXMLStreamHandler&,
                                               const QORListValQORUnicodeString&,
                                               const QORListValQORUnicodeString&) {
  return E_NOTIMPL;
}

QORXMLBuilderFactory QORSetXMLDOMDocumentBuilderFactory(QORXMLBuilderFactory factory) {
  QORXMLBuilderFactory previous = BuilderFactory();
  BuilderFactory() = std::move(factory);
  return previous;
}

HRESULT CreateQORIXMLDOMDocumentBuilder(QORIXMLDOMDocumentBuilder_var& builder,
                                        const QORCLSID& clsid) {
  if (BuilderFactory()) {
    QORIXMLDOMDocumentBuilder* made = BuilderFactory()(clsid);
    if (!made) return E_NOTIMPL;
    Hand(builder, made);
    return S_OK;
  }
  if (clsid != CLSID_XML4C_DOM) return E_NOTIMPL;
  std::string missing;
  if (!QORLoadServiceLibrary(QorLibraryXml, missing)) {
    QORFailureReasons::Record(QorFailureXml, E_FAIL, missing);
    return E_FAIL;
  }
  xmlInitParser();
  Hand(builder, new BuilderImpl());
  return S_OK;
}
