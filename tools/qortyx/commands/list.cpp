#include "QORTyxCatalogOutput.h"

namespace {

HRESULT List(const QORTyxCommandArgs& command) {
  std::vector<std::string> args = command.args;
  QORCatalogFilter filter;
  filter.origin = QORTyxTakeOption(args, "origin", false);
  filter.match = QORTyxTakeOption(args, "match", false);
  filter.limit = 0;
  if (!filter.origin.empty() && filter.origin != "web" && filter.origin != "package")
    throw QORTyxUsageError{"--origin is web or package"};
  QORTyxRejectExtra(args);
  QORTyxArrayKeys({"object"});

  std::unique_ptr<QORPLMStore> store;
  HRESULT hr = QORTyxOpenCatalogStore(store);
  if (hr != S_OK) {
    if (hr == S_FALSE) {
      QORTyxPrintValue("count", "0", 0);
      QORTyxNote("there is no store at " + QORPLMStore::ShownName(QORPLMStore::DefaultName()) +
                 " (QOR_PLM_STORE, else $QOR_HOME/plm.db): nothing was imported into it yet");
    }
    return FAILED(hr) ? hr : S_OK;
  }
  QORCatalogPage page;
  hr = QORCatalogList(*store, filter, page);
  if (FAILED(hr)) {
    QORTyxSetReason("cannot read the store: " + store->LastError(), hr);
    return hr;
  }
  for (const QORCatalogObject& o : page.objects) {
    nlohmann::ordered_json record;
    record["id"] = o.id;
    record["origin"] = o.origin;
    record["type"] = o.type;
    record["import_id"] = QORTyxTextOrNull(o.ImportKey());
    record["title"] = o.Label();
    QORTyxPrintValue("object",
                     QORTyxOneLine(o.id + " " + o.origin + " " + o.type + " " +
                                   (o.ImportKey().empty() ? "-" : o.ImportKey()) + " " + o.Label()),
                     std::move(record));
  }
  QORTyxPrintValue("count", std::to_string(page.total), page.total);
  return S_OK;
}

}  // namespace

QORTYX_COMMAND(kList, "list", "[--origin web|package] [--match TEXT]",
               "Lists the objects of the store the client uses ($QOR_PLM_STORE, else\n"
               "$QOR_HOME/plm.db), newest first, one line each:\n"
               "'object: ID ORIGIN TYPE IMPORT_ID TITLE' (IMPORT_ID is the web import's\n"
               "identifier or the package object's first external identifier, '-' when it\n"
               "has none), then 'count: N'. --origin keeps web or package imports only;\n"
               "--match keeps objects whose title, name, description, type or identifiers\n"
               "hold TEXT (ignoring the case of ASCII letters). Control characters of stored\n"
               "texts print as \\xNN. A store that does not exist yet lists nothing (told on\n"
               "standard error).",
               List);
