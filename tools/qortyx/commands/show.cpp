#include "QORTyxCatalogOutput.h"

namespace {

void PrintAttributes(const QORCatalogObject& o) {
  const std::pair<const char*, const std::string*> kLines[] = {
      {"id", &o.id},
      {"type", &o.type},
      {"name", &o.name},
      {"title", &o.title},
      {"description", &o.description},
      {"origin", &o.origin},
      {"import-source", &o.importSource},
      {"import-id", &o.importId},
      {"import-stamp", &o.importStamp},
      {"site", &o.siteId},
      {"package", &o.packagePath},
      {"package-element", &o.packageElementId},
      {"created", &o.createdAt},
  };
  for (const auto& line : kLines)
    if (!line.second->empty()) QORTyxPrintValue(line.first, QORTyxOneLine(*line.second));
}

HRESULT PrintStructure(QORPLMStore& store, const QORCatalogEntry& entry) {
  for (const QORCatalogLink& link : entry.parents)
    QORTyxPrintObject("parent", link.other, link.kind + " ", {{"kind", link.kind}});
  for (const QORCatalogLink& link : entry.children)
    QORTyxPrintObject("child", link.other, link.kind + " ", {{"kind", link.kind}});
  if (entry.parents.empty() && entry.children.empty()) return S_OK;
  std::vector<QORCatalogObject> roots;
  QOR_RETURN_IF_FAILED(QORCatalogRoots(store, entry.object.id, roots));
  for (const QORCatalogObject& root : roots) QORTyxPrintObject("root", root);
  return S_OK;
}

HRESULT Show(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.size() != 1) throw QORTyxUsageError{"expects one ID"};
  QORTyxArrayKeys({"file", "mapping", "parent", "child", "root"});
  const std::string& id = command.args[0];
  std::unique_ptr<QORPLMStore> store;
  HRESULT hr = QORTyxOpenCatalogStore(store);
  QORCatalogEntry entry;
  if (hr == S_OK) hr = QORCatalogRead(*store, id, entry);
  if (FAILED(hr)) {
    if (store) QORTyxSetReason("cannot read the store: " + store->LastError(), hr);
    return hr;
  }
  if (hr == S_FALSE) {
    QORTyxSetReason(store ? "the store " + QORPLMStore::ShownName(QORPLMStore::DefaultName()) +
                                " holds no object " + QORTyxOneLine(id)
                          : "there is no store at " +
                                QORPLMStore::ShownName(QORPLMStore::DefaultName()) +
                                " to look for " + QORTyxOneLine(id) + " in");
    return QORResultFromErrno(ENOENT);
  }
  PrintAttributes(entry.object);
  for (const QORCatalogFile& f : entry.files) {
    nlohmann::ordered_json record;
    record["role"] = f.role;
    record["size"] = f.size;
    record["md5"] = QORTyxTextOrNull(f.md5);
    record["name"] = f.filename;
    QORTyxPrintValue("file",
                     QORTyxOneLine(f.role + " " + std::to_string(f.size) + " " +
                                   (f.md5.empty() ? "-" : f.md5) + " " + f.filename),
                     std::move(record));
  }
  for (const QORCatalogMapping& m : entry.mappings) {
    nlohmann::ordered_json record;
    record["component_type"] = m.componentType;
    record["complete"] = m.complete;
    record["external_id"] = m.externalId;
    QORTyxPrintValue("mapping",
                     QORTyxOneLine(m.componentType + " " +
                                   (m.complete ? "complete" : "incomplete") + " " + m.externalId),
                     std::move(record));
  }
  hr = PrintStructure(*store, entry);
  if (FAILED(hr)) QORTyxSetReason("cannot read the store: " + store->LastError(), hr);
  return hr;
}

}  // namespace

QORTYX_COMMAND(kShow, "show", "ID",
               "Shows what the store the client uses holds about the object ID (its physical\n"
               "identifier): its attributes as 'id:', 'type:', 'name:', 'title:',\n"
               "'description:', 'origin:', 'import-source:', 'import-id:', 'import-stamp:',\n"
               "'site:', 'package:', 'package-element:' and 'created:' lines (those it has),\n"
               "'file: ROLE SIZE MD5 NAME' for each file, 'mapping: TYPE complete|incomplete\n"
               "EXTERNAL_ID' for each mapping row, 'parent:' and 'child: KIND ID TYPE TITLE'\n"
               "for its links, and 'root: ID TYPE TITLE' for the roots of the structures that\n"
               "hold it. An ID the store does not hold gives 0x80070002.",
               Show);
