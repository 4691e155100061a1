// The store pages: the list of objects and the page of one object.
#include "QORStoragePages.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "QORStorageHtml.h"
#include "QORStorageService.h"

namespace {

const int64_t kObjectsPerPage = 50;
const int64_t kTreeRows = 2000;

std::string Escape(const std::string& text) { return QORHtmlEscape(text); }

std::string ObjectLink(const QORCatalogObject& object) {
  return "<a href=\"" + QORObjectHref(object.id) + "\">" + Escape(object.Label()) + "</a>";
}

// ---- the list ---------------------------------------------------------------

// The listing's query as a link, with another page number.
std::string ListHref(const QORCatalogFilter& filter, int64_t page) {
  std::string query;
  auto add = [&](const char* name, const std::string& value) {
    query += (query.empty() ? "?" : "&") + std::string(name) + "=" + QORUrlEncode(value);
  };
  if (!filter.match.empty()) add("q", filter.match);
  if (!filter.origin.empty()) add("origin", filter.origin);
  if (page > 1) add("page", std::to_string(page));
  return "/" + query;
}

// Reads ?page (1 when absent). False with the reason when it is no page.
bool ReadPageNumber(const QORHttpRequest& req, int64_t& page, std::string& why) {
  page = 1;
  std::string text = QORQueryValue(req.target, "page");
  if (text.empty()) return true;
  bool digits = text.size() <= 9;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  page = digits ? std::stoll(text) : 0;
  if (page >= 1) return true;
  why = "The page must be a whole number from 1.";
  return false;
}

// The pages that "total" rows take; an empty list has its first page.
int64_t PageCount(int64_t total) {
  return std::max<int64_t>(1, (total + kObjectsPerPage - 1) / kObjectsPerPage);
}

// The 404 of a page number past the last page.
void AnswerNoSuchPage(QORHttpResponse& res, int64_t page, int64_t pages) {
  QORAnswerPageError(res, 404, "No such page",
                     "There is no page " + QORGroupedNumber(page) + ": there " +
                         (pages == 1 ? "is 1 page." : "are " + QORGroupedNumber(pages) +
                                                          " pages."));
}

// Reads ?q, ?origin and ?page. False with the reason when one cannot be used.
bool ReadListQuery(const QORHttpRequest& req, QORCatalogFilter& filter, int64_t& page,
                   std::string& why) {
  filter.match = QORQueryValue(req.target, "q");
  filter.origin = QORQueryValue(req.target, "origin");
  if (filter.origin != "" && filter.origin != "web" && filter.origin != "package") {
    why = "The origin must be web or package (or left out for both).";
    return false;
  }
  if (!ReadPageNumber(req, page, why)) return false;
  filter.limit = kObjectsPerPage;
  filter.offset = (page - 1) * kObjectsPerPage;
  return true;
}

std::string FilterForm(const QORCatalogFilter& filter) {
  auto option = [&](const char* value, const char* label) {
    return std::string("<option value=\"") + value + "\"" +
           (filter.origin == value ? " selected" : "") + ">" + label + "</option>";
  };
  return "<form class=\"filter\" method=\"get\" action=\"/\">\n"
         "<label>Text <input type=\"search\" name=\"q\" value=\"" +
         Escape(filter.match) +
         "\" placeholder=\"title, identifier, type\"></label>\n"
         "<label>Origin <select name=\"origin\">" +
         option("", "web and package") + option("web", "web") + option("package", "package") +
         "</select></label>\n<button type=\"submit\">Filter</button>\n</form>\n";
}

std::string ObjectRows(const std::vector<QORCatalogObject>& objects) {
  std::string rows;
  for (const QORCatalogObject& o : objects) {
    rows += "<tr><td>" + ObjectLink(o) + "</td><td>" + Escape(o.type) +
            "</td><td><span class=\"origin origin-" + Escape(o.origin) + "\">" + Escape(o.origin) +
            "</span></td><td><code>" + Escape(o.ImportKey()) + "</code></td><td class=\"time\">" +
            Escape(QORReadableTime(o.createdAt)) + "</td></tr>\n";
  }
  return rows;
}

// The links to the pages before and after "page" of "total" rows; "href"
// gives a page's link, "before" and "after" the links' words (HTML).
std::string Pager(const std::function<std::string(int64_t)>& href, int64_t page, int64_t total,
                  const char* before, const char* after) {
  int64_t pages = PageCount(total);
  if (pages == 1) return std::string();
  std::string nav = "<nav class=\"pages\">";
  if (page > 1)
    nav += "<a rel=\"prev\" href=\"" + Escape(href(page - 1)) + "\">" + before + "</a> ";
  nav += "<span>Page " + QORGroupedNumber(page) + " of " + QORGroupedNumber(pages) + "</span>";
  if (page < pages)
    nav += " <a rel=\"next\" href=\"" + Escape(href(page + 1)) + "\">" + after + "</a>";
  return nav + "</nav>\n";
}

std::string ListContent(const QORCatalogFilter& filter, int64_t page,
                        const QORCatalogPage& result) {
  std::string html = "<h1>Objects</h1>\n" + FilterForm(filter);
  bool filtered = !filter.match.empty() || !filter.origin.empty();
  if (result.total == 0) {
    return html + "<p class=\"empty\">" +
           (filtered ? "No object matches." : "The store holds no objects yet.") + "</p>\n";
  }
  int64_t first = filter.offset + 1, last = filter.offset + result.objects.size();
  html += "<p class=\"count\">Objects " + QORGroupedNumber(first) + "&ndash;" +
          QORGroupedNumber(last) + " of " + QORGroupedNumber(result.total) + "</p>\n" +
          "<table class=\"objects\">\n<thead><tr><th>Title</th><th>Type</th><th>Origin</th>"
          "<th>Import identifier</th><th>Imported</th></tr></thead>\n<tbody>\n" +
          ObjectRows(result.objects) + "</tbody>\n</table>\n";
  auto href = [&filter](int64_t n) { return ListHref(filter, n); };
  return html + Pager(href, page, result.total, "&larr; Newer", "Older &rarr;");
}

// ---- one object ---------------------------------------------------------------

std::string AttributeRows(const QORCatalogObject& o) {
  const std::pair<const char*, const std::string*> kRows[] = {
      {"Physical identifier", &o.id},
      {"Type", &o.type},
      {"Name", &o.name},
      {"Title", &o.title},
      {"Description", &o.description},
      {"Origin", &o.origin},
      {"Import source", &o.importSource},
      {"Import identifier", &o.importId},
      {"Import stamp", &o.importStamp},
      {"Site", &o.siteId},
      {"Package", &o.packagePath},
      {"Package element", &o.packageElementId},
  };
  std::string rows;
  for (const auto& row : kRows)
    if (!row.second->empty())
      rows +=
          std::string("<tr><th>") + row.first + "</th><td>" + Escape(*row.second) + "</td></tr>\n";
  return rows + "<tr><th>Imported</th><td class=\"time\">" + Escape(QORReadableTime(o.createdAt)) +
         "</td></tr>\n";
}

std::string FilesSection(const std::vector<QORCatalogFile>& files) {
  std::string html = "<section class=\"files\">\n<h2>Files</h2>\n";
  if (files.empty()) return html + "<p class=\"empty\">No files.</p>\n</section>\n";
  html +=
      "<table>\n<thead><tr><th>Role</th><th>File</th><th>Format</th><th class=\"number\">Size "
      "(bytes)</th><th>MD5</th></tr></thead>\n<tbody>\n";
  for (const QORCatalogFile& f : files)
    html += "<tr><td>" + Escape(f.role) + "</td><td>" + Escape(f.filename) + "</td><td>" +
            Escape(f.format) + "</td><td class=\"number\">" + QORGroupedNumber(f.size) +
            "</td><td><code>" + Escape(f.md5) + "</code></td></tr>\n";
  return html + "</tbody>\n</table>\n</section>\n";
}

std::string MappingsSection(const std::vector<QORCatalogMapping>& mappings) {
  std::string html = "<section class=\"mappings\">\n<h2>Mapping rows</h2>\n";
  if (mappings.empty()) return html + "<p class=\"empty\">No mapping rows.</p>\n</section>\n";
  html +=
      "<table>\n<thead><tr><th>Component type</th><th>External identifier</th><th>Complete</th>"
      "<th>Environment</th><th>Site</th><th>Package</th><th>Written</th></tr></thead>\n<tbody>\n";
  for (const QORCatalogMapping& m : mappings)
    html += "<tr><td>" + Escape(m.componentType) + "</td><td><code>" + Escape(m.externalId) +
            "</code></td><td>" + (m.complete ? "yes" : "no") + "</td><td>" + Escape(m.environment) +
            "</td><td>" + Escape(m.siteId) + "</td><td>" + Escape(m.packagePath) +
            "</td><td class=\"time\">" + Escape(QORReadableTime(m.createdAt)) + "</td></tr>\n";
  return html + "</tbody>\n</table>\n</section>\n";
}

// The links under "heading", and "count" (HTML) between them when given.
std::string LinkList(const char* heading, const std::vector<QORCatalogLink>& links,
                     const char* none, const std::string& count = "") {
  std::string html = std::string("<h3>") + heading + "</h3>\n" + count;
  if (links.empty()) return html + "<p class=\"empty\">" + none + "</p>\n";
  html += "<ul class=\"links\">\n";
  for (const QORCatalogLink& link : links)
    html += "<li>" + ObjectLink(link.other) + " <span class=\"kind\">" + Escape(link.kind) +
            "</span> <span class=\"type\">" + Escape(link.other.type) + "</span></li>\n";
  return html + "</ul>\n";
}

// The rows of a tree as nested lists; the object of the page is marked.
std::string TreeList(const QORCatalogTree& tree, const std::string& here) {
  std::string html;
  int open = 0;  // lists open
  for (size_t i = 0; i < tree.rows.size(); ++i) {
    const QORCatalogTreeRow& row = tree.rows[i];
    if (row.depth + 1 > open) {
      html += "<ul class=\"tree\">\n";
      ++open;
    } else {
      html += "</li>\n";
      for (; open > row.depth + 1; --open) html += "</ul>\n</li>\n";
    }
    std::string label = row.object.id == here
                            ? "<strong class=\"here\">" + Escape(row.object.Label()) + "</strong>"
                            : ObjectLink(row.object);
    html += "<li>" + label + " <span class=\"type\">" + Escape(row.object.type) + "</span>";
    if (!row.kind.empty()) html += " <span class=\"kind\">" + Escape(row.kind) + "</span>";
    if (row.loop) html += " <span class=\"loop\">(contains itself; not followed)</span>";
  }
  if (open > 0) html += "</li>\n";
  for (; open > 1; --open) html += "</ul>\n</li>\n";
  if (open > 0) html += "</ul>\n";
  if (tree.cut)
    html += "<p class=\"cut\">The tree is shown up to its first " + QORGroupedNumber(kTreeRows) +
            " rows.</p>\n";
  return html;
}

// The page of the object's children that "entry" holds (page "page"), with
// the links to the others.
std::string ChildrenList(const QORCatalogEntry& entry, int64_t page) {
  if (entry.childCount <= kObjectsPerPage) return LinkList("Children", entry.children, "None.");
  int64_t first = (page - 1) * kObjectsPerPage + 1;
  std::string count = "<p class=\"count\">Children " + QORGroupedNumber(first) + "&ndash;" +
                      QORGroupedNumber(first + entry.children.size() - 1) + " of " +
                      QORGroupedNumber(entry.childCount) + "</p>\n";
  std::string html = LinkList("Children", entry.children, "None.", count);
  const std::string& id = entry.object.id;
  auto href = [&id](int64_t n) {
    return QORObjectHref(id) + (n > 1 ? "?page=" + std::to_string(n) : "");
  };
  return html + Pager(href, page, entry.childCount, "&larr; Previous", "Next &rarr;");
}

bool StructureSection(QORPLMStore& store, const QORCatalogEntry& entry, int64_t page,
                      std::string& html) {
  html = "<section class=\"structure\">\n<h2>Product structure</h2>\n";
  if (entry.parents.empty() && entry.childCount == 0) {
    html += "<p class=\"empty\">This object is not part of a product structure.</p>\n</section>\n";
    return true;
  }
  html += LinkList("Parents", entry.parents, "None: this object is a root.");
  html += ChildrenList(entry, page);
  std::vector<QORCatalogObject> roots;
  if (FAILED(QORCatalogRoots(store, entry.object.id, roots))) return false;
  for (const QORCatalogObject& root : roots) {
    QORCatalogTree tree;
    if (FAILED(QORCatalogTreeBelow(store, root.id, kTreeRows, tree))) return false;
    html += "<h3>The whole tree below " + Escape(root.Label()) + "</h3>\n" +
            TreeList(tree, entry.object.id);
  }
  html += "</section>\n";
  return true;
}

// The 3D view, or why there is none; adds the view's scripts to "scripts".
std::string ViewSection(QORStorageService& service, const QORCatalogEntry& entry,
                        std::vector<std::string>& scripts) {
  std::string html = "<section class=\"view\">\n";
  std::string missing;
  if (!QORThreeInstalled(service, missing)) {
    return html + "<p class=\"no-view\"><strong>No 3D view.</strong> three.js is not installed: " +
           Escape(missing) +
           " is missing (it comes with the Debian package libjs-three).</p>\n"
           "</section>\n";
  }
  QORPartView view = QORFindPartView(service, entry);
  if (!view.file)
    return html + "<p class=\"no-view\"><strong>No 3D view.</strong> " + Escape(view.reason) +
           "</p>\n</section>\n";
  scripts.assign(std::begin(kQORViewScripts), std::end(kQORViewScripts));
  std::string source = QORObjectHref(entry.object.id) + "/view.glb";
  html += "<div id=\"view\" class=\"viewer\" data-model=\"" + Escape(source) +
          "\" data-state=\"loading\"></div>\n<div class=\"view-bar\"><button type=\"button\" "
          "id=\"view-fit\">Fit to part</button> <span id=\"view-status\" class=\"view-status\">"
          "Loading the 3D view&hellip;</span></div>\n";
  if (view.converted)
    html +=
        "<p class=\"view-note\">Made from the authoring part file with the visualization "
        "conversion.</p>\n";
  return html + "</section>\n";
}

// The identifier of /objects/ID.
std::string ObjectId(const std::string& path) {
  const std::string prefix = "/objects/";
  return path.size() > prefix.size() ? path.substr(prefix.size()) : std::string();
}

}  // namespace

QORPLMStore* QOROpenPagesStore(QORStorageService& service, QORHttpResponse& res) {
  std::string message;
  QORPLMStore* store = service.Store(message);
  if (!store) {
    fprintf(stderr, "qor-storage-service: store failure: %s\n", message.c_str());
    QORAnswerPageError(res, 503, "Store unavailable",
                       "The store could not be opened; see the service's log.");
  }
  return store;
}

void QORAnswerStoreReadFailed(QORHttpResponse& res, HRESULT hr) {
  fprintf(stderr, "qor-storage-service: store failure 0x%08X while serving a page\n",
          static_cast<unsigned>(hr));
  QORAnswerPageError(res, 503, "Store unavailable", "The store could not be read.");
}

void QORServeObjectList(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  QORCatalogFilter filter;
  int64_t page = 1;
  std::string why;
  if (!ReadListQuery(req, filter, page, why)) {
    QORAnswerPageError(res, 400, "Cannot list these objects", why);
    return;
  }
  QORPLMStore* store = QOROpenPagesStore(service, res);
  if (!store) return;
  QORCatalogPage result;
  HRESULT hr = QORCatalogList(*store, filter, result);
  if (FAILED(hr)) return QORAnswerStoreReadFailed(res, hr);
  if (page > PageCount(result.total)) return AnswerNoSuchPage(res, page, PageCount(result.total));
  QORAnswerPage(res, 200, "Objects", ListContent(filter, page, result));
}

void QORServeObjects(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res) {
  const std::string view = "/view.glb";
  std::string rest = ObjectId(req.path);
  if (rest.size() > view.size() && rest.compare(rest.size() - view.size(), view.size(), view) == 0)
    return QORServeObjectView(service, req, res);
  if (rest.empty() || rest.find('/') != std::string::npos) {
    QORAnswerPageError(res, 404, "Not found", "The service has no page at that address.");
    return;
  }
  QORServeObjectPage(service, req, res);
}

void QORServeObjectPage(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res) {
  int64_t page = 1;
  std::string why;
  if (!ReadPageNumber(req, page, why)) return QORAnswerPageError(res, 400, "No such page", why);
  QORPLMStore* store = QOROpenPagesStore(service, res);
  if (!store) return;
  std::string id = ObjectId(req.path);
  QORCatalogEntry entry;
  HRESULT hr = QORCatalogRead(*store, id, entry, (page - 1) * kObjectsPerPage, kObjectsPerPage);
  if (FAILED(hr)) return QORAnswerStoreReadFailed(res, hr);
  if (hr == S_FALSE) {
    QORAnswerPageError(res, 404, "No such object",
                       "The store holds no object with the identifier " + id + ".");
    return;
  }
  if (page > PageCount(entry.childCount))
    return AnswerNoSuchPage(res, page, PageCount(entry.childCount));
  std::string structure;
  if (!StructureSection(*store, entry, page, structure))
    return QORAnswerStoreReadFailed(res, E_FAIL);
  std::vector<std::string> scripts;
  const QORCatalogObject& o = entry.object;
  std::string html = "<h1>" + Escape(o.Label()) + "</h1>\n<p class=\"subtitle\">" + Escape(o.type) +
                     " &middot; <span class=\"origin origin-" + Escape(o.origin) + "\">" +
                     Escape(o.origin) + "</span> &middot; <code>" + Escape(o.id) + "</code></p>\n";
  html += ViewSection(service, entry, scripts);
  html += "<section class=\"attributes\">\n<h2>Attributes</h2>\n<table>\n" + AttributeRows(o) +
          "</table>\n</section>\n";
  html += FilesSection(entry.files) + MappingsSection(entry.mappings) + structure;
  QORAnswerPage(res, 200, o.Label(), html, scripts);
}
