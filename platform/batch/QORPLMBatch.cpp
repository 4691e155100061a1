// Batch descriptions and their parameter files.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <utility>

#include "batch/QORBatClientMonitor.h"
#include "batch/QORBatchChannel.h"
#include "batch/QORBatchFolders.h"
#include "batch/QORBatchParameterFile.h"
#include "system/QORFailureReasons.h"
#include "system/QORServiceLibraries.h"
#include "system/QORSystem.h"

struct QORPLMBatch::Parameters {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  std::string folder;  // this description's folder in the batch folder
  int filesWritten = 0;
};

namespace {

std::mutex g_factoryMutex;

std::mutex g_lastReportMutex;
std::string g_lastReport;
std::function<QORPLMBatch*(const QORString&)>& Factory() {
  static auto* factory = new std::function<QORPLMBatch*(const QORString&)>;
  return *factory;
}

// The batch name as it may appear in a file name.
std::string FileNamePart(const std::string& name) {
  std::string out;
  for (char c : name)
    out += (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return out.empty() ? "batch" : out;
}

}  // namespace

QORPLMBatch* QORPLMBatch::Create(const QORString& name) {
  std::function<QORPLMBatch*(const QORString&)> factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = Factory();
  }
  if (factory) return factory(name);
  return new QORPLMBatch(name);
}

void QORPLMBatch::SetFactory(std::function<QORPLMBatch*(const QORString&)> factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  Factory() = std::move(factory);
}

QORPLMBatch::QORPLMBatch(const QORString& name) : _name(name), _parameters(new Parameters) {
  // Each description has a folder of its own, so that the report and the
  // return message of one batch never mix with another's.
  _parameters->folder = QORBatchFolder(false) + "/" + FileNamePart(name.str()) + "-" +
                        QORNewBatchUuid().substr(0, 16);
  _reportName = QORUnicodeString(_parameters->folder + "/" + FileNamePart(name.str()) + ".report");
}

QORPLMBatch::~QORPLMBatch() { delete _parameters; }

HRESULT QORPLMBatch::SetApplicativeParameters(const QORString& key,
                                              const QORListValQORUnicodeString& values) {
  if (key.IsEmpty()) return E_INVALIDARG;
  std::vector<std::string> texts;
  for (const QORUnicodeString& v : values) texts.push_back(v.ToUTF8());
  for (auto& entry : _parameters->entries) {
    if (entry.first == key.str()) {
      entry.second = std::move(texts);
      return S_OK;
    }
  }
  _parameters->entries.emplace_back(key.str(), std::move(texts));
  return S_OK;
}

HRESULT QORPLMBatch::FillXmlFile(const QORUnicodeString& folder, QORUnicodeString& path) {
  std::string dir = folder.IsEmpty() ? _parameters->folder : folder.ToUTF8();
  // Once per process, before its first folder: the folders of processes
  // that have ended go, but for the last import's report.
  static std::once_flag swept;
  std::call_once(swept, [] { QORBatchSweepFolders(QORBatchFolder(false)); });
  errno = 0;
  bool made = folder.IsEmpty() ? QORBatchClaimFolder(dir) : QORBatchMakeFolders(dir);
  if (!made) {
    int err = errno ? errno : EACCES;
    HRESULT hr = QORResultFromErrno(err);
    QORFailureReasons::RecordErrno(QorFailureBatch, hr, "cannot make the batch folder " + dir, err);
    return hr;
  }

  QORBatchParameterFile file;
  file.name = _name.str();
  file.report = _reportName.ToUTF8();
  file.parameters = _parameters->entries;
  std::string text;
  QOR_RETURN_IF_FAILED(QORWriteBatchParameterFile(file, text));

  std::string base = FileNamePart(_name.str());
  if (!folder.IsEmpty()) base += "-" + _parameters->folder.substr(_parameters->folder.size() - 16);
  std::string target =
      dir + "/" + base + "-" + std::to_string(++_parameters->filesWritten) + ".xml";
  QOR_RETURN_IF_FAILED(QORWriteFileAtomically(QORUnicodeString(target), text.data(), text.size()));
  path = QORUnicodeString(target);
  return S_OK;
}

HRESULT QORPLMBatch::GetReportName(QORUnicodeString& path) {
  path = _reportName;
  std::lock_guard<std::mutex> lock(g_lastReportMutex);
  g_lastReport = _reportName.ToUTF8();
  return S_OK;
}

QORUnicodeString QORPLMBatch::LastReportName() {
  std::lock_guard<std::mutex> lock(g_lastReportMutex);
  return QORUnicodeString(g_lastReport);
}

// ---- The parameter file ----------------------------------------------------

HRESULT QORWriteBatchParameterFile(const QORBatchParameterFile& file, std::string& text) {
  std::string missing;
  if (!QORLoadServiceLibrary(QorLibraryXml, missing)) {
    QORFailureReasons::Record(QorFailureBatch, E_FAIL, missing);
    return E_FAIL;
  }
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) return E_OUTOFMEMORY;
  xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
  if (!writer) {
    xmlBufferFree(buffer);
    return E_OUTOFMEMORY;
  }
  auto x = [](const std::string& s) { return BAD_CAST s.c_str(); };
  bool ok = xmlTextWriterSetIndent(writer, 1) >= 0 &&
            xmlTextWriterSetIndentString(writer, BAD_CAST "  ") >= 0 &&
            xmlTextWriterStartDocument(writer, "1.0", "UTF-8", nullptr) >= 0 &&
            xmlTextWriterStartElement(writer, BAD_CAST "BatchParameters") >= 0 &&
            xmlTextWriterWriteAttribute(writer, BAD_CAST "name", x(file.name)) >= 0 &&
            xmlTextWriterWriteElement(writer, BAD_CAST "Report", x(file.report)) >= 0;
  for (const auto& entry : file.parameters) {
    if (!ok) break;
    ok = xmlTextWriterStartElement(writer, BAD_CAST "Parameter") >= 0 &&
         xmlTextWriterWriteAttribute(writer, BAD_CAST "key", x(entry.first)) >= 0;
    for (const std::string& value : entry.second)
      ok = ok && xmlTextWriterWriteElement(writer, BAD_CAST "Value", x(value)) >= 0;
    ok = ok && xmlTextWriterEndElement(writer) >= 0;
  }
  ok = ok && xmlTextWriterEndDocument(writer) >= 0;
  xmlFreeTextWriter(writer);  // flushes into the buffer
  if (ok)
    text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  // Text that is not UTF-8 cannot be written as XML.
  return ok ? S_OK : E_INVALIDARG;
}

namespace {

std::string TextOf(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

std::string AttributeOf(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, BAD_CAST name);
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

bool Named(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

}  // namespace

HRESULT QORReadBatchParameterFile(const std::string& path, QORBatchParameterFile& file,
                                  std::string& error) {
  if (!QORLoadServiceLibrary(QorLibraryXml, error)) return E_FAIL;
  // No network, no DTD, no entity substitution: the file is plain data.
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return E_OUTOFMEMORY;
  // The reason goes to the caller, not to standard error.
  xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
  xmlDocPtr doc = xmlCtxtReadFile(ctxt, path.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    error = "cannot read the parameter file " + path +
            (e && e->message ? ": " + std::string(e->message) : "");
    while (!error.empty() && error.back() == '\n') error.pop_back();
    xmlFreeParserCtxt(ctxt);
    return E_FAIL;
  }
  xmlFreeParserCtxt(ctxt);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root || !Named(root, "BatchParameters")) {
    error = "the parameter file " + path + " is not a batch parameter file";
    xmlFreeDoc(doc);
    return E_FAIL;
  }
  file = QORBatchParameterFile();
  file.name = AttributeOf(root, "name");
  for (xmlNodePtr child = root->children; child; child = child->next) {
    if (Named(child, "Report")) file.report = TextOf(child);
    if (!Named(child, "Parameter")) continue;
    std::vector<std::string> values;
    for (xmlNodePtr v = child->children; v; v = v->next)
      if (Named(v, "Value")) values.push_back(TextOf(v));
    file.parameters.emplace_back(AttributeOf(child, "key"), values);
  }
  xmlFreeDoc(doc);
  return S_OK;
}

const std::vector<std::string>* QORBatchParameterFile::Find(const std::string& key) const {
  for (const auto& entry : parameters)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

std::string QORBatchParameterFile::First(const std::string& key) const {
  const std::vector<std::string>* values = Find(key);
  return values && !values->empty() ? values->front() : std::string();
}
