#include "QORPackageImport.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "store/QORPLMPackages.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"
#include "xml/QORXMLDOM.h"
#include "xml/QORXMLEntityBudget.h"
#include "xml/QORXMLStreamReader.h"

namespace {

enum class Kind { Reference, Instance, Representation };

struct Identifier {
  std::string external;
  int line;
};

struct PackageFile {
  std::string name;  // as the manifest gives it, relative to the package folder
  std::string path;  // resolved inside the package folder
  std::string role, format, md5;
  int64_t size = 0;
};

struct Object {
  Kind kind;
  std::string id, type, name, title, description;
  int line = 0;
  int parent = -1;  // the object the element lies in, or -1
  std::string ref;  // an instance: the id of the reference it instantiates
  int target = -1;  // resolved "ref"
  std::vector<Identifier> identifiers;
  std::vector<PackageFile> files;
  bool complete = true;  // every file it names is in the package
  std::string physicalId;
};

struct Package {
  std::string manifest;  // absolute
  std::string folder;    // absolute, resolved
  std::vector<Object> objects;
  std::map<std::string, int> byId;         // first object with each id
  QORXMLEntityBudget* entities = nullptr;  // the manifest's, while it is read
  uint64_t manifestBytes = 0;
};

// The value of attribute "name" as the element gives it or, when it does
// not, as the DTD declares its default, entity references expanded within
// the bounds of the manifest's entity budget ("" once they are exceeded).
std::string Attribute(Package& package, xmlNodePtr node, const char* name) {
  xmlAttrPtr attribute = xmlHasProp(node, BAD_CAST name);
  if (!attribute) return "";
  std::string text;
  if (attribute->type == XML_ATTRIBUTE_DECL) {
    package.entities->ExpandDefault(
        node->doc, reinterpret_cast<xmlAttributePtr>(attribute)->defaultValue, text);
    return text;
  }
  xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
  if (value) text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

bool Is(xmlNodePtr node, const char* name) { return xmlStrcmp(node->name, BAD_CAST name) == 0; }

std::string Where(int line) { return "line " + std::to_string(line) + ": "; }

// Why an open of the platform's failed with "hr", in the file system's
// words: the end of the reason it recorded ("cannot read PATH: Permission
// denied"), else the code's name.
std::string OpenFailure(HRESULT hr) {
  QORFailureReason reason;
  if (QORFailureReasons::GetLast(QorFailureFiles, reason) && reason.code == hr) {
    size_t colon = reason.text.rfind(": ");
    if (colon != std::string::npos) return reason.text.substr(colon + 2);
  }
  char code[16];
  snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return *QORResultName(hr) ? QORResultName(hr) : code;
}

// "name" as a path inside the package folder, or "" (with the reason) when
// it would lead outside it.
bool ResolveFile(const Package& package, PackageFile& file, bool& present, std::string& why) {
  const std::string& name = file.name;
  present = false;
  if (name.empty()) return why = "a File without a name", false;
  if (name[0] == '/' || name.find('\\') != std::string::npos)
    return why = "file \"" + name + "\" is not a relative path", false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0)
      return why = "file \"" + name + "\" lies outside the package", false;
    start = end + 1;
  }
  std::string joined = package.folder + "/" + name;
  char resolved[PATH_MAX];
  if (!realpath(joined.c_str(), resolved)) return true;  // not in the package
  std::string real = resolved;
  if (real.compare(0, package.folder.size() + 1, package.folder + "/") != 0)
    return why = "file \"" + name + "\" lies outside the package", false;
  // Checked on the opened file, so that a FIFO or a device put in its place
  // after the check cannot pass for it.
  FILE* opened = nullptr;
  uint64_t size = 0;
  HRESULT hr = QOROpenRegularFile(real.c_str(), opened, &size);
  if (hr == E_INVALIDARG || hr == QORResultFromErrno(EISDIR))
    return why = "file \"" + name + "\" is not a regular file", false;
  if (FAILED(hr)) return why = "file \"" + name + "\" cannot be opened: " + OpenFailure(hr), false;
  fclose(opened);
  file.path = real;
  if (file.size >= 0 && static_cast<uint64_t>(file.size) != size) {
    why = "file \"" + name + "\" has " + std::to_string(size) + " bytes, the manifest says " +
          std::to_string(file.size);
    return false;
  }
  file.size = static_cast<int64_t>(size);
  present = true;
  return true;
}

// Reads one element of the manifest, on line "lineNumber", which lies in the
// object "enclosing" (-1: in none): an object, an identifier or a file of
// that object, or an element that the import passes over. Gives the index
// of the object the element describes, or -1.
int ReadElement(xmlNodePtr node, long lineNumber, int enclosing, Package& package,
                QORPackageImportResult& result) {
  int line = static_cast<int>(lineNumber);
  int here = -1;
  bool reference = Is(node, "Reference"), instance = Is(node, "Instance"),
       representation = Is(node, "Representation");
  if (reference || instance || representation) {
    Object o;
    o.kind = reference ? Kind::Reference : instance ? Kind::Instance : Kind::Representation;
    o.id = Attribute(package, node, "id");
    o.name = Attribute(package, node, "name");
    o.title = Attribute(package, node, "title");
    if (o.title.empty()) o.title = o.name;
    o.description = Attribute(package, node, "description");
    o.line = line;
    o.parent = enclosing;
    o.ref = Attribute(package, node, "ref");
    o.type = reference  ? Attribute(package, node, "type")
             : instance ? "Instance"
                        : "Representation";
    if (reference && o.type.empty()) o.type = "Product";
    const char* element = reinterpret_cast<const char*>(node->name);
    if (o.id.empty()) result.errors.push_back(Where(line) + element + " without an id");
    if (reference && o.type != "Product" && o.type != "Component")
      result.errors.push_back(Where(line) + "Reference \"" + o.id + "\" has type \"" + o.type +
                              "\" (Product or Component expected)");
    if (enclosing >= 0 && package.objects[enclosing].kind != Kind::Reference)
      result.errors.push_back(Where(line) + element + " \"" + o.id +
                              "\" may lie only inside a Reference");
    if (instance && enclosing < 0)
      result.errors.push_back(Where(line) + "Instance \"" + o.id + "\" is not inside a Reference");
    if (!o.id.empty() && !package.byId.emplace(o.id, package.objects.size()).second)
      result.warnings.push_back(Where(line) + "id \"" + o.id +
                                "\" given again; references use the first");
    here = static_cast<int>(package.objects.size());
    package.objects.push_back(o);
  } else if (Is(node, "UniqueID") && enclosing >= 0) {
    std::string external = Attribute(package, node, "External");
    if (!external.empty()) package.objects[enclosing].identifiers.push_back({external, line});
  } else if (Is(node, "File") && enclosing >= 0) {
    PackageFile file;
    file.name = Attribute(package, node, "name");
    file.role = Attribute(package, node, "role");
    if (file.role.empty()) file.role = "PackageFile";
    file.format = Attribute(package, node, "format");
    if (file.format.empty() && file.name.rfind('.') != std::string::npos)
      file.format = file.name.substr(file.name.rfind('.') + 1);
    file.md5 = Attribute(package, node, "md5");
    std::string size = Attribute(package, node, "size");
    char* end = nullptr;
    file.size = size.empty() ? -1 : strtoll(size.c_str(), &end, 10);
    if (!size.empty() && (*end || file.size < 0)) {
      result.errors.push_back(Where(line) + "file \"" + file.name + "\" has size \"" + size + "\"");
      file.size = -1;
    }
    bool present = false;
    std::string why;
    if (!ResolveFile(package, file, present, why)) {
      result.errors.push_back(Where(line) + why);
    } else if (!present) {
      package.objects[enclosing].complete = false;
      result.warnings.push_back(Where(line) + "file \"" + file.name +
                                "\" is not in the package; its object is incomplete");
    } else {
      package.objects[enclosing].files.push_back(file);
    }
  }
  return here;
}

// Reads the manifest's objects, their identifiers and files in document
// order, as a stream: only the element at hand is in memory. Returns false
// when the manifest cannot be read, is not well formed or its entities go
// beyond the bounds, with only those reasons in "result.errors".
bool ReadManifest(Package& package, QORPackageImportResult& result,
                  const QORPackageImportRequest& request) {
  QORXMLStreamReader reader;
  package.entities = &reader.Entities();
  std::vector<std::pair<int, int>> open;  // depth and index of the objects around the element
  HRESULT hr = reader.Read(package.manifest.c_str(), [&](xmlNodePtr node, int depth, long line) {
    while (!open.empty() && open.back().first >= depth) open.pop_back();
    int object = ReadElement(node, line, open.empty() ? -1 : open.back().second, package, result);
    if (object >= 0) {
      open.emplace_back(depth, object);
      if (request.progress) request.progress(package.objects.size(), 0, false);
    }
    // A default value beyond the bounds ends the read.
    return reader.Entities().Why().empty() ? S_OK : QOR_E_XML_PARSE;
  });
  package.entities = nullptr;
  package.manifestBytes = reader.Size();
  // What went wrong after the manifest's own fault follows from it.
  std::vector<std::string> reasons;
  const QORXMLEntityBudget& entities = reader.Entities();
  if (!entities.Why().empty()) {
    reasons.push_back((entities.Line() > 0 ? Where(static_cast<int>(entities.Line())) : "") +
                      entities.Why());
  } else {
    for (const QORXMLStreamError& e : reader.Errors()) {
      if (e.level < XML_ERR_ERROR) continue;
      reasons.push_back(e.line > 0 ? Where(static_cast<int>(e.line)) + e.message : e.message);
    }
  }
  if (reasons.empty() && FAILED(hr))
    reasons.push_back("cannot read the manifest " + package.manifest);
  if (reasons.empty()) return true;
  result.errors = reasons;
  result.warnings.clear();
  return false;
}

// Resolves each instance's reference and refuses a reference that contains
// itself.
void CheckStructure(Package& package, QORPackageImportResult& result) {
  for (Object& o : package.objects) {
    if (o.kind != Kind::Instance) continue;
    auto it = package.byId.find(o.ref);
    if (o.ref.empty())
      result.errors.push_back(Where(o.line) + "Instance \"" + o.id + "\" has no ref");
    else if (it == package.byId.end())
      result.errors.push_back(Where(o.line) + "Instance \"" + o.id + "\" refers to unknown id \"" +
                              o.ref + "\"");
    else if (package.objects[it->second].kind != Kind::Reference)
      result.errors.push_back(Where(o.line) + "Instance \"" + o.id + "\" refers to \"" + o.ref +
                              "\", which is not a Reference");
    else
      o.target = it->second;
  }
  if (!result.errors.empty()) return;
  // Depth-first over "reference aggregates an instance of reference".
  std::vector<std::vector<int>> children(package.objects.size());
  for (const Object& o : package.objects)
    if (o.kind == Kind::Instance && o.parent >= 0) children[o.parent].push_back(o.target);
  std::vector<int> state(package.objects.size(), 0);  // 0 new, 1 on the path, 2 done
  std::function<bool(int)> visit = [&](int i) {
    state[i] = 1;
    for (int c : children[i]) {
      if (state[c] == 1) {
        result.errors.push_back(Where(package.objects[c].line) + "Reference \"" +
                                package.objects[c].id + "\" contains itself");
        return false;
      }
      if (state[c] == 0 && !visit(c)) return false;
    }
    state[i] = 2;
    return true;
  };
  for (size_t i = 0; i < package.objects.size(); ++i)
    if (state[i] == 0 && !visit(static_cast<int>(i))) return;

  std::map<std::string, int> seen;
  for (const Object& o : package.objects)
    for (const Identifier& id : o.identifiers)
      if (!seen.emplace(id.external, id.line).second)
        result.errors.push_back(Where(id.line) + "external identifier \"" + id.external +
                                "\" is given twice (first on line " +
                                std::to_string(seen[id.external]) + ")");
}

// ---- Writing ---------------------------------------------------------------

// The store's message for a failed step, taken before the rollback clears it.
#define QOR_STORE_STEP(expr)     \
  do {                           \
    HRESULT hr_ = (expr);        \
    if (FAILED(hr_)) {           \
      error = store.LastError(); \
      return hr_;                \
    }                            \
  } while (0)

// Each step below adds one kind of row through "writer", counting it in
// "result"; on a failure "error" takes the store's message.

HRESULT WriteObjects(QORPLMStore& store, QORPLMPackageWriter& writer, Package& package,
                     const QORPackageImportRequest& request, QORPackageImportResult& result,
                     std::string& error) {
  // Identifiers in increasing order, so that each index grows at its end.
  std::vector<std::string> ids = QORPLMStore::NewPhysicalIds(package.objects.size());
  for (size_t i = 0; i < package.objects.size(); ++i) {
    Object& o = package.objects[i];
    o.physicalId = std::move(ids[i]);
    QOR_STORE_STEP(writer.AddObject(o.physicalId, o.type, o.name, o.title, o.description, o.id));
    ++result.objects;
    if (request.progress) request.progress(package.objects.size(), result.objects, false);
  }
  return S_OK;
}

// An instance links its parent to itself and itself to the part it places; a
// representation hangs below its parent. Positions count a parent's links.
HRESULT WriteLinks(QORPLMStore& store, QORPLMPackageWriter& writer, const Package& package,
                   QORPackageImportResult& result, std::string& error) {
  std::vector<int64_t> positions(package.objects.size(), 0);
  auto addLink = [&](int parent, int child, const char* kind) {
    ++result.links;
    return writer.AddLink(package.objects[parent].physicalId, package.objects[child].physicalId,
                          kind, ++positions[parent]);
  };
  for (size_t i = 0; i < package.objects.size(); ++i) {
    const Object& o = package.objects[i];
    int self = static_cast<int>(i);
    if (o.kind == Kind::Instance) {
      QOR_STORE_STEP(addLink(o.parent, self, "instance"));
      QOR_STORE_STEP(addLink(self, o.target, "reference"));
    } else if (o.kind == Kind::Representation && o.parent >= 0) {
      QOR_STORE_STEP(addLink(o.parent, self, "reference"));
    }
  }
  return S_OK;
}

HRESULT WriteFiles(QORPLMStore& store, QORPLMPackageWriter& writer, const Package& package,
                   QORPackageImportResult& result, std::string& error) {
  for (const Object& o : package.objects) {
    int64_t position = 0;
    for (const PackageFile& f : o.files) {
      QOR_STORE_STEP(writer.AddFile(o.physicalId, f.role, ++position, f.name, f.size, f.md5,
                                    f.format, f.path));
      ++result.files;
    }
  }
  return S_OK;
}

HRESULT WriteMappings(QORPLMStore& store, QORPLMPackageWriter& writer, const Package& package,
                      QORPackageImportResult& result, std::string& error) {
  for (const Object& o : package.objects) {
    for (const Identifier& id : o.identifiers) {
      QOR_STORE_STEP(writer.AddMapping(id.external, o.physicalId, o.complete));
      ++result.mappings;
      if (!o.complete) ++result.incomplete;
    }
  }
  return S_OK;
}

// The whole package in one transaction: objects, links, files, mapping rows.
HRESULT WritePackage(QORPLMStore& store, Package& package, const QORPackageImportRequest& request,
                     QORPackageImportResult& result, std::string& error) {
  std::unique_ptr<QORPLMPackageWriter> writer;
  QOR_STORE_STEP(
      QORPLMPackageWriter::Begin(store, request.siteId.empty() ? nullptr : request.siteId.c_str(),
                                 package.manifest, package.manifestBytes, writer));
  QOR_RETURN_IF_FAILED(WriteObjects(store, *writer, package, request, result, error));
  QOR_RETURN_IF_FAILED(WriteLinks(store, *writer, package, result, error));
  QOR_RETURN_IF_FAILED(WriteFiles(store, *writer, package, result, error));
  QOR_RETURN_IF_FAILED(WriteMappings(store, *writer, package, result, error));
  QOR_STORE_STEP(writer->Commit());
  if (request.progress) request.progress(package.objects.size(), result.objects, true);
  return S_OK;
}

}  // namespace

int QORImportPackage(const QORPackageImportRequest& request, QORPackageImportResult& result,
                     const QORBatchLog& log) {
  result = QORPackageImportResult();
  Package package;
  char resolved[PATH_MAX];
  if (request.manifest.empty() || !realpath(request.manifest.c_str(), resolved)) {
    result.errors.push_back("the manifest \"" + request.manifest + "\" does not exist");
    return QOR_IMPORT_BAD_PACKAGE;
  }
  package.manifest = resolved;
  package.folder = package.manifest.substr(0, package.manifest.rfind('/'));
  if (package.folder.empty()) package.folder = "/";

  if (!ReadManifest(package, result, request)) return QOR_IMPORT_BAD_PACKAGE;
  if (request.progress) request.progress(package.objects.size(), 0, true);
  if (result.errors.empty() && package.objects.empty())
    result.errors.push_back("the manifest describes no object");
  if (result.errors.empty()) CheckStructure(package, result);
  if (!result.errors.empty()) return QOR_IMPORT_BAD_PACKAGE;
  for (const std::string& w : result.warnings) log.Line("warning: " + w);

  std::unique_ptr<QORPLMStore> store;
  std::string error;
  HRESULT hr = QORPLMStore::Open(request.storePath, store, &error);
  if (SUCCEEDED(hr)) hr = WritePackage(*store, package, request, result, error);
  if (FAILED(hr)) {
    char code[16];
    snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    result.errors.push_back("the store refused the import (" + std::string(code) + "): " + error);
    result.objects = result.links = result.files = result.mappings = result.incomplete = 0;
    return QOR_IMPORT_STORE_FAILED;
  }
  return QOR_IMPORT_OK;
}
