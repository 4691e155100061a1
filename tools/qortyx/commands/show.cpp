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
    QORTyxPrintValue("parent", QORTyxOneLine(link.kind + " ") + QORTyxObjectLine(link.other));
  for (const QORCatalogLink& link : entry.children)
    QORTyxPrintValue("child", QORTyxOneLine(link.kind + " ") + QORTyxObjectLine(link.other));
  if (entry.parents.empty() && entry.children.empty()) return S_OK;
  std::vector<QORCatalogObject> roots;
  QOR_RETURN_IF_FAILED(QORCatalogRoots(store, entry.object.id, roots));
  for (const QORCatalogObject& root : roots) QORTyxPrintValue("root", QORTyxObjectLine(root));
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
    if (store) QORTyxSetReason("cannot read the store: " + store->LastError());
    return hr;
  }
  if (hr == S_FALSE) {
    QORTyxSetReason("the store " + QORPLMStore::DefaultPath() + " holds no object " +
                    QORTyxOneLine(id));
    return QORResultFromErrno(ENOENT);
  }
  PrintAttributes(entry.object);
  for (const QORCatalogFile& f : entry.files)
    QORTyxPrintValue("file", QORTyxOneLine(f.role + " " + std::to_string(f.size) + " " +
                                           (f.md5.empty() ? "-" : f.md5) + " " + f.filename));
  for (const QORCatalogMapping& m : entry.mappings)
    QORTyxPrintValue(
        "mapping", QORTyxOneLine(m.componentType + " " + (m.complete ? "complete" : "incomplete") +
                                 " " + m.externalId));
  hr = PrintStructure(*store, entry);
  if (FAILED(hr)) QORTyxSetReason("cannot read the store: " + store->LastError());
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
