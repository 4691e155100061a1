// The streaming read on libxml2's SAX2 parser: its own handlers build each
// element as the document's parser would (attributes, namespaces, entity
// references) and free it at its end tag; text, comments and processing
// instructions of the document are not kept. Entities keep libxml2's own
// handlers, so that their content is parsed as for a document.
#include "xml/QORXMLStreamReader.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdio>

#include "system/QORFailureReasons.h"
#include "system/QORServiceLibraries.h"
#include "system/QORSystem.h"
#include "xml/QORXMLDOM.h"

// The state of one read, reached from the parser context's _private.
struct QORXMLStreamParse {
  QORXMLStreamReader* reader;
  const QORXMLStreamReader::ElementFunction* onElement;
  xmlParserCtxtPtr document;  // the document's context (entities get their own)
  HRESULT stopped = S_OK;
  bool declarationsChecked = false;

  // The read of "ctx", when it is the document's (not an entity's).
  static QORXMLStreamParse* Of(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto* parse = static_cast<QORXMLStreamParse*>(ctxt->_private);
    return parse && parse->document == ctxt ? parse : nullptr;
  }

  void Stop(HRESULT hr) {
    if (SUCCEEDED(stopped)) stopped = hr;
    xmlStopParser(document);
  }

  static void StartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                           const xmlChar* uri, int namespaces, const xmlChar** namespaceList,
                           int attributes, int defaulted, const xmlChar** attributeList) {
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, namespaces, namespaceList, attributes,
                          defaulted, attributeList);
    QORXMLStreamParse* parse = Of(ctx);
    xmlNodePtr element = parse ? parse->document->node : nullptr;
    if (!element || FAILED(parse->stopped)) return;
    QORXMLEntityBudget& entities = parse->reader->Entities();
    // By the document element, the internal subset has been read whole.
    if (!parse->declarationsChecked) {
      parse->declarationsChecked = true;
      if (!entities.CheckDeclarations(element->doc)) return parse->Stop(QOR_E_XML_PARSE);
    }
    // libxml2 keeps an element's line in 16 bits; the parser knows it whole.
    long line = parse->document->input ? parse->document->input->line : xmlGetLineNo(element);
    if (!entities.CountNode(element, line)) return parse->Stop(QOR_E_XML_PARSE);
    HRESULT hr = (*parse->onElement)(element, parse->document->nodeNr - 1, line);
    if (FAILED(hr)) parse->Stop(hr);
  }

  static void EndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                         const xmlChar* uri) {
    QORXMLStreamParse* parse = Of(ctx);
    xmlNodePtr ended = parse ? parse->document->node : nullptr;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    if (!ended) return;
    xmlUnlinkNode(ended);
    xmlFreeNode(ended);
  }

  static void Reference(void* ctx, const xmlChar* name) {
    QORXMLStreamParse* parse = Of(ctx);
    xmlSAX2Reference(ctx, name);
    xmlNodePtr parent = parse ? parse->document->node : nullptr;
    xmlNodePtr reference = parent ? parent->last : nullptr;
    if (!reference || reference->type != XML_ENTITY_REF_NODE) return;
    bool within = parse->reader->Entities().CountNode(
        reference, parse->document->input ? parse->document->input->line : 0);
    xmlUnlinkNode(reference);
    xmlFreeNode(reference);
    if (!within) parse->Stop(QOR_E_XML_PARSE);
  }

  // Text and the like: an entity's are kept (its content is parsed once,
  // as for a document), the document's are not needed.
  static void Characters(void* ctx, const xmlChar* text, int length) {
    if (!Of(ctx)) xmlSAX2Characters(ctx, text, length);
  }
  static void Cdata(void* ctx, const xmlChar* text, int length) {
    if (!Of(ctx)) xmlSAX2CDataBlock(ctx, text, length);
  }
  static void Comment(void* ctx, const xmlChar* text) {
    if (!Of(ctx)) xmlSAX2Comment(ctx, text);
  }
  static void Instruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (!Of(ctx)) xmlSAX2ProcessingInstruction(ctx, target, data);
  }

  static void KeepError(void* reader, xmlErrorPtr error) {
    if (!reader || !error) return;
    QORXMLStreamError kept;
    kept.line = error->line;
    kept.column = error->int2;
    kept.level = error->level;
    kept.message = error->message ? error->message : "XML error";
    while (!kept.message.empty() && (kept.message.back() == '\n' || kept.message.back() == ' '))
      kept.message.pop_back();
    static_cast<QORXMLStreamReader*>(reader)->_errors.push_back(kept);
  }
};

namespace {

int ReadFile(void* file, char* buffer, int length) {
  size_t got = fread(buffer, 1, static_cast<size_t>(length), static_cast<FILE*>(file));
  return got == 0 && ferror(static_cast<FILE*>(file)) ? -1 : static_cast<int>(got);
}

int CloseFile(void* file) { return fclose(static_cast<FILE*>(file)); }

// Routes libxml2's errors of this thread to the reader for the parse, so
// that none is printed, and puts the previous handler back.
class ScopedErrors {
 public:
  explicit ScopedErrors(QORXMLStreamReader* reader)
      : _previous(xmlStructuredError), _previousContext(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(reader, &QORXMLStreamParse::KeepError);
  }
  ~ScopedErrors() { xmlSetStructuredErrorFunc(_previousContext, _previous); }
  ScopedErrors(const ScopedErrors&) = delete;
  ScopedErrors& operator=(const ScopedErrors&) = delete;

 private:
  xmlStructuredErrorFunc _previous;
  void* _previousContext;
};

// Keeps why nothing could be read as the read's one error, and gives "hr".
HRESULT NotRead(std::vector<QORXMLStreamError>& errors, HRESULT hr, const std::string& why) {
  QORXMLStreamError error;
  error.message = why;
  error.level = XML_ERR_FATAL;
  errors.push_back(error);
  return hr;
}

}  // namespace

// Network off; no entity substitution, no DTD loading, no XInclude, and
// libxml2's size and amplification limits kept (no XML_PARSE_HUGE).
const int QORXMLStreamReader::kParseOptions = XML_PARSE_NONET;

QORXMLStreamReader::QORXMLStreamReader() : _entities(new QORXMLEntityBudget(0)) {}

QORXMLStreamReader::~QORXMLStreamReader() = default;

HRESULT QORXMLStreamReader::Read(const QORUnicodeString& path, const ElementFunction& onElement) {
  std::string missing;
  if (!QORLoadServiceLibrary(QorLibraryXml, missing)) return NotRead(_errors, E_FAIL, missing);
  FILE* file = nullptr;
  HRESULT hr = QOROpenRegularFile(path, file, &_size);
  if (FAILED(hr)) {
    QORFailureReason reason;
    return NotRead(_errors, hr,
                   QORFailureReasons::GetLast(QorFailureFiles, reason) && reason.code == hr
                       ? reason.text
                       : "cannot read " + path.ToUTF8());
  }
  *_entities = QORXMLEntityBudget(_size);  // the same object: callers may hold it
  xmlInitParser();

  xmlSAXHandler handlers;
  xmlSAXVersion(&handlers, 2);
  handlers.startElementNs = &QORXMLStreamParse::StartElement;
  handlers.endElementNs = &QORXMLStreamParse::EndElement;
  handlers.reference = &QORXMLStreamParse::Reference;
  handlers.characters = &QORXMLStreamParse::Characters;
  handlers.ignorableWhitespace = &QORXMLStreamParse::Characters;
  handlers.cdataBlock = &QORXMLStreamParse::Cdata;
  handlers.comment = &QORXMLStreamParse::Comment;
  handlers.processingInstruction = &QORXMLStreamParse::Instruction;

  ScopedErrors errors(this);
  // The context closes the file, also when it cannot be made.
  xmlParserCtxtPtr ctxt =
      xmlCreateIOParserCtxt(&handlers, nullptr, ReadFile, CloseFile, file, XML_CHAR_ENCODING_NONE);
  if (!ctxt) return E_OUTOFMEMORY;
  std::string name = path.ToUTF8();
  if (ctxt->input && !ctxt->input->filename)
    ctxt->input->filename = reinterpret_cast<char*>(xmlStrdup(BAD_CAST name.c_str()));
  xmlCtxtUseOptions(ctxt, kParseOptions);
  QORXMLStreamParse parse{this, &onElement, ctxt};
  ctxt->_private = &parse;
  xmlParseDocument(ctxt);
  bool wellFormed = ctxt->wellFormed != 0;
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(ctxt);
  if (FAILED(parse.stopped)) return parse.stopped;
  return wellFormed ? S_OK : QOR_E_XML_PARSE;
}
