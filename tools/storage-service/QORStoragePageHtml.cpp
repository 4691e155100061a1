// The store pages as HTML: the list of objects and the page of one object.
// Every text from the store or the request goes through QORHtmlEscape.
#include <functional>
#include <string>
#include <vector>

#include "QORStorageHtml.h"
#include "QORStoragePageModels.h"

namespace {

std::string Escape(const std::string& text) { return QORHtmlEscape(text); }

std::string ObjectLink(const QORCatalogObject& object) {
  return "<a href=\"" + QORObjectHref(object.id) + "\">" + Escape(object.Label()) + "</a>";
}

// "This list as JSON or CSV", and the like.
std::string FormatLinks(const char* what, const std::string& json, const std::string& csv = "") {
  // "what" goes in as HTML, unescaped, so callers pass literals. An address can join its
  // parameters with "&", hence the Escape inside the attribute. The object page passes no CSV
  // address and so gets the JSON link alone.
  std::string html = std::string("<p class=\"formats\">") + what + " as <a href=\"" + Escape(json) +
                     "\" type=\"application/json\">JSON</a>";
  if (!csv.empty()) html += " or <a href=\"" + Escape(csv) + "\" type=\"text/csv\">CSV</a>";
  return html + "</p>\n";
}

// The links to the pages before and after "page" of "total" rows; "href"
// gives a page's link, "before" and "after" the links' words (HTML).
std::string Pager(const std::function<std::string(int64_t)>& href, int64_t page, int64_t total,
                  const char* before, const char* after) {
  // QORPageCount gives at least 1, so an empty list and a list of one page both return here
  // without a pager. With 120 rows there are 3 pages, and page 2 gets both links.
  int64_t pages = QORPageCount(total);
  if (pages == 1) return std::string();
  std::string nav = "<nav class=\"pages\">";
  // The test also keeps href from being asked for page 0, which the models' Href methods take to
  // mean the present page, not the one before.
  if (page > 1)
    nav += "<a rel=\"prev\" href=\"" + Escape(href(page - 1)) + "\">" + before + "</a> ";
  nav += "<span>Page " + QORGroupedNumber(page) + " of " + QORGroupedNumber(pages) + "</span>";
  if (page < pages)
    nav += " <a rel=\"next\" href=\"" + Escape(href(page + 1)) + "\">" + after + "</a>";
  return nav + "</nav>\n";
}

// "Children 51–60 of 60".
std::string CountLine(const char* what, int64_t first, size_t shown, int64_t total) {
  // "first" counts from 1, and the last number is first + shown - 1: 51 with 10 rows shown gives
  // 51 + 10 - 1 = 60. With no rows the range would run backwards, so callers handle an empty list
  // before they come here.
  return std::string("<p class=\"count\">") + what + " " + QORGroupedNumber(first) + "&ndash;" +
         QORGroupedNumber(first + static_cast<int64_t>(shown) - 1) + " of " +
         QORGroupedNumber(total) + "</p>\n";
}

// ---- the list ---------------------------------------------------------------

std::string FilterForm(const QORListModel& model) {
  // The form sends a GET to "/" and has no page field, so a changed filter begins at page 1 again.
  // A page number kept from the old filter could lie past the end of the new list.
  const QORCatalogFilter& filter = model.filter;
  // Value and label go in unescaped because they are the literals below. The comparison with
  // filter.origin keeps the current choice selected after the form is sent; "" stands for both
  // origins.
  auto option = [&](const char* value, const char* label) {
    return std::string("<option value=\"") + value + "\"" +
           (filter.origin == value ? " selected" : "") + ">" + label + "</option>";
  };
  std::string sort = model.SortText();
  // A form sends its own fields only, so a chosen order would be lost on filtering without this
  // hidden one. The default order is left out, by the same test that QORListModel::Href makes,
  // which keeps the addresses short.
  std::string keepSort =
      sort == QORListModel().SortText()
          ? std::string()
          : "<input type=\"hidden\" name=\"sort\" value=\"" + Escape(sort) + "\">\n";
  return "<form class=\"filter\" method=\"get\" action=\"/\">\n"
         "<label>Text <input type=\"search\" name=\"q\" value=\"" +
         Escape(filter.match) +
         "\" placeholder=\"title, identifier, type\"></label>\n"
         "<label>Origin <select name=\"origin\">" +
         option("", "web and package") + option("web", "web") + option("package", "package") +
         "</select></label>\n" + keepSort + "<button type=\"submit\">Filter</button>\n</form>\n";
}

// A column's heading: a link that sorts by it (the other way round when the
// list is sorted by it already), and the order it shows, for every reader.
std::string SortHeading(const QORListModel& model, const QORSortColumn& column) {
  // "descending" is the order the link leads to, not the one shown. On a list sorted by
  // "-imported", the Imported heading links to "imported", while the Title heading links to
  // "title", as its newestFirst is false.
  bool sorted = model.filter.sort == column.sort;
  bool descending = sorted ? !model.filter.descending : column.newestFirst;
  // Page 1 is asked for explicitly, since 0 would keep the present page, and that page holds other
  // rows once the order changes.
  std::string href =
      model.Href(QORPageFormat::kHtml, 1, std::string(descending ? "-" : "") + column.name);
  std::string html = "<th scope=\"col\"";
  // From here on the present order is told, so this reads filter.descending and not the flipped
  // "descending" of the link. The arrow further down is hidden from screen readers because
  // aria-sort already says the same.
  if (sorted)
    html += model.filter.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
  html += "><a href=\"" + Escape(href) + "\">" + column.heading + "</a>";
  if (sorted)
    html += model.filter.descending
                ? " <span class=\"sort-mark\" aria-hidden=\"true\">&#9660;</span>"
                : " <span class=\"sort-mark\" aria-hidden=\"true\">&#9650;</span>";
  return html + "</th>";
}

// The five cells follow the order of kQORSortColumns, from which ListContent makes the headings:
// title, type, origin, import identifier, imported. A column added or moved there has to be added
// or moved here too.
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

std::string ListContent(const QORListModel& model) {
  const QORCatalogFilter& filter = model.filter;
  const QORCatalogPage& result = model.result;
  std::string html = "<h1>Objects</h1>\n" + FilterForm(model);
  // Tells an empty result of a filter from an empty store. The form is already in the page at this
  // point, so a reader whose filter matches nothing can change it.
  bool filtered = !filter.match.empty() || !filter.origin.empty();
  if (result.total == 0) {
    return html + "<p class=\"empty\">" +
           (filtered ? "No object matches." : "The store holds no objects yet.") + "</p>\n";
  }
  // The offset counts from 0 and the line from 1: page 2 has offset 50 and begins at 51. The
  // return above for a total of 0 keeps CountLine from getting an empty range.
  html += CountLine("Objects", filter.offset + 1, result.objects.size(), result.total) +
          FormatLinks("This page of the list", model.Href(QORPageFormat::kJson),
                      model.Href(QORPageFormat::kCsv)) +
          "<table class=\"objects\">\n<thead><tr>";
  for (const QORSortColumn& column : kQORSortColumns) html += SortHeading(model, column);
  html += "</tr></thead>\n<tbody>\n" + ObjectRows(result.objects) + "</tbody>\n</table>\n";
  auto href = [&model](int64_t n) { return model.Href(QORPageFormat::kHtml, n); };
  return html + Pager(href, model.page, result.total, "&larr; Previous", "Next &rarr;");
}

// ---- one object ---------------------------------------------------------------

// The way down from the top of the structure to the object, by first parents.
std::string Trail(const QORObjectModel& model) {
  // trail.above runs from the topmost object down to the nearest parent, so the list is written in
  // its order with the object itself last. An object with nothing above it gets no trail at all.
  const QORCatalogTrail& trail = model.trail;
  if (trail.above.empty()) return std::string();
  std::string html = "<nav class=\"trail\" aria-label=\"Place in the product structure\">\n<ol>\n";
  // The ellipsis comes first because the parents left out lie above the topmost one shown.
  // ReadStructure lets the walk go kQORTrailSteps parents up.
  if (trail.cut) html += "<li><span title=\"more parents lie above\">&hellip;</span></li>\n";
  for (const QORCatalogObject& above : trail.above) html += "<li>" + ObjectLink(above) + "</li>\n";
  html += "<li aria-current=\"page\">" + Escape(model.entry.object.Label()) + "</li>\n</ol>\n";
  // The size is unsigned and would wrap round to a huge number if there were no parents, so the
  // return for an empty trail has to stay ahead of this line. One parent gives 0 and no note;
  // three give "2 others".
  size_t others = model.entry.parents.size() - 1;
  if (trail.loop)
    html += "<p class=\"loop\">The parents of " + Escape(trail.above.front().Label()) +
            " lead back down here; the way up stops there.</p>\n";
  if (others > 0)
    html += "<p class=\"others\">By its first parent; it has " + QORGroupedNumber(others) +
            (others == 1 ? " other" : " others") + " (<a href=\"#parents\">parents</a>).</p>\n";
  return html + "</nav>\n";
}

std::string AttributeRows(const QORCatalogObject& o) {
  // The rows hold pointers into "o", so no text is copied. The table must stay a plain local: made
  // static, it would keep pointing at the object of the first call. Empty values are skipped
  // below, and the import time is added apart because it is reformatted first.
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

// The last segment of a recorded file name, to save it under.
std::string SaveName(const std::string& filename) {
  // Both kinds of slash count as separators. In "parts\bolt.stp" the last one is at 5, so the name
  // starts at 6: "bolt.stp". Without a separator, npos + 1 wraps round to 0 and the whole name is
  // kept.
  return filename.substr(filename.find_last_of("/\\") + 1);
}

std::string FileRow(const QORFileModel& served) {
  const QORCatalogFile& f = served.file;
  // ReadFileStates sets either href or problem, so an empty href means there is a reason to show
  // instead of a link. The link's text is the full recorded name; only the name to save under is
  // cut to its last segment.
  std::string name = served.href.empty()
                         ? Escape(f.filename) + " <span class=\"file-problem\">" +
                               Escape(served.problem) + "</span>"
                         : "<a href=\"" + Escape(served.href) + "\" download=\"" +
                               Escape(SaveName(f.filename)) + "\">" + Escape(f.filename) + "</a>";
  std::string md5 = f.md5.empty() ? "<span class=\"none\">not recorded</span>"
                                  : "<code>" + Escape(f.md5) + "</code>";
  // The MD5 of a package's file is what its manifest states, and the note says so to the reader.
  // The test is the one behind "md5_checked" in the JSON, so the two should change together.
  if (!f.md5.empty() && !QORIsOwnFile(f)) md5 += " <span class=\"note\">the manifest's</span>";
  return "<tr><td>" + Escape(f.role) + "</td><td>" + name + "</td><td>" + Escape(f.format) +
         "</td><td class=\"number\">" + QORGroupedNumber(f.size) + "</td><td>" + md5 +
         "</td></tr>\n";
}

// The section and its heading are there even without files, so that a reader sees there are none.
// The heading cells have to match the five cells that FileRow writes.
std::string FilesSection(const std::vector<QORFileModel>& files) {
  std::string html = "<section class=\"files\">\n<h2>Files</h2>\n";
  if (files.empty()) return html + "<p class=\"empty\">No files.</p>\n</section>\n";
  html +=
      "<table>\n<thead><tr><th>Role</th><th>File</th><th>Format</th><th class=\"number\">Size "
      "(bytes)</th><th>MD5</th></tr></thead>\n<tbody>\n";
  for (const QORFileModel& served : files) html += FileRow(served);
  return html + "</tbody>\n</table>\n</section>\n";
}

// The seven headings stand in the order of the cells in the loop below. A mapping without a site
// or a package keeps its empty cells, or the later ones would slide under the wrong headings.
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

// The id "parents" is the target of the link that Trail writes when an object has further parents,
// so it has to be kept, or changed in both places.
std::string ParentList(const std::vector<QORCatalogLink>& parents) {
  std::string html = "<h3 id=\"parents\">Parents</h3>\n";
  if (parents.empty()) return html + "<p class=\"empty\">None: this object is a root.</p>\n";
  html += "<ul class=\"links\">\n";
  for (const QORCatalogLink& link : parents)
    html += "<li>" + ObjectLink(link.other) + " <span class=\"kind\">" + Escape(link.kind) +
            "</span> <span class=\"type\">" + Escape(link.other.type) + "</span></li>\n";
  return html + "</ul>\n";
}

// The picture of a child's part: drawn by the page's script from its view,
// or a word on why there is none.
std::string Picture(const QORChildModel& child) {
  // ReadChildren fills viewHref or else noView, and the reason becomes the tooltip of the
  // placeholder. DrawsParts makes the same test on viewHref: a canvas written here without the
  // scripts loaded there would stay blank.
  if (child.viewHref.empty())
    return "<span class=\"no-picture\" title=\"" + Escape(child.noView) + "\">No picture</span>";
  return "<canvas class=\"thumb\" width=\"64\" height=\"64\" role=\"img\" aria-label=\"" +
         Escape("Picture of " + child.Part().Label()) + "\" data-model=\"" +
         Escape(child.viewHref) + "\"></canvas>";
}

std::string ChildRow(const QORChildModel& child) {
  const QORCatalogLink& link = child.link;
  // An empty target id means that the link places no part, which is shown as a dash. Otherwise
  // this column names the part, while the Child column names the instance that places it.
  std::string places = link.target.id.empty() ? std::string("<span class=\"none\">&mdash;</span>")
                                              : ObjectLink(link.target) + " <span class=\"type\">" +
                                                    Escape(link.target.type) + "</span>";
  return "<tr><td class=\"picture\">" + Picture(child) + "</td><td class=\"number\">" +
         QORGroupedNumber(link.position) + "</td><td>" + ObjectLink(link.other) +
         " <span class=\"type\">" + Escape(link.other.type) +
         "</span></td><td><span class=\"kind\">" + Escape(link.kind) + "</span></td><td>" + places +
         "</td></tr>\n";
}

// This page of the object's children, with the links to the others.
std::string ChildTable(const QORObjectModel& model) {
  const QORCatalogEntry& entry = model.entry;
  std::string html = "<h3 id=\"children\">Children</h3>\n";
  if (model.children.empty()) return html + "<p class=\"empty\">None.</p>\n";
  // The count line appears only when there is more than one page, as the pager does: 50 children
  // get neither. With 60 children, page 2 starts at (2 - 1) * 50 + 1 = 51 and reads 51–60.
  if (entry.childCount > kQORObjectsPerPage)
    html += CountLine("Children", (model.page - 1) * kQORObjectsPerPage + 1, model.children.size(),
                      entry.childCount);
  html +=
      "<table class=\"children\">\n<thead><tr><th>Picture</th><th class=\"number\">Position</th>"
      "<th>Child</th><th>Link</th><th>Part it places</th></tr></thead>\n<tbody>\n";
  for (const QORChildModel& child : model.children) html += ChildRow(child);
  html += "</tbody>\n</table>\n";
  // The fragment takes the reader back to the table of children, which is far down the page,
  // instead of to the top.
  auto href = [&model](int64_t n) { return model.Href(QORPageFormat::kHtml, n) + "#children"; };
  return html + Pager(href, model.page, entry.childCount, "&larr; Previous", "Next &rarr;");
}

// The rows of a tree as nested lists; the object of the page is marked.
std::string TreeList(const QORCatalogTree& tree, const std::string& here) {
  // Rows come parent first, with their depth from 0. The last <li> is left open, so that a deeper
  // row can put its <ul> inside it. For depths 0, 1, 2, 1 the first three rows each open a list;
  // the fourth closes its predecessor and one list, going from 3 open to 2.
  std::string html;
  int open = 0;  // lists open
  for (size_t i = 0; i < tree.rows.size(); ++i) {
    const QORCatalogTreeRow& row = tree.rows[i];
    // One list is opened per row, so the depth may grow by no more than 1 from one row to the
    // next, and the first row must have depth 0. Larger steps would leave the tags unbalanced.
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
  // Closes what the last row left open. Each inner list ends together with the <li> around it; the
  // outermost has none and is closed alone. A tree without rows has opened nothing, so nothing is
  // written.
  if (open > 0) html += "</li>\n";
  for (; open > 1; --open) html += "</ul>\n</li>\n";
  if (open > 0) html += "</ul>\n";
  if (tree.cut)
    html += "<p class=\"cut\">The tree is shown up to its first " + QORGroupedNumber(kQORTreeRows) +
            " rows.</p>\n";
  return html;
}

std::string StructureSection(const QORObjectModel& model) {
  std::string html = "<section class=\"structure\">\n<h2>Product structure</h2>\n";
  // ReadStructure makes the same test before it looks for roots, so model.trees is empty too in
  // this case and nothing is left unshown.
  if (model.entry.parents.empty() && model.entry.childCount == 0)
    return html +
           "<p class=\"empty\">This object is not part of a product structure.</p>\n</section>\n";
  html += ParentList(model.entry.parents) + ChildTable(model);
  for (const QORTreeModel& tree : model.trees)
    html += "<h3>The whole tree below " + Escape(tree.root.Label()) + "</h3>\n" +
            TreeList(tree.tree, model.entry.object.id);
  return html + "</section>\n";
}

// "why" is put in as HTML, so callers escape whatever in it is not a literal.
std::string NoView(const std::string& why) {
  return "<section class=\"view\">\n<p class=\"no-view\"><strong>No 3D view.</strong> " + why +
         "</p>\n</section>\n";
}

// The 3D view, or why there is none.
std::string ViewSection(const QORObjectModel& model) {
  // This has to come before the look at model.view: when a file of three.js is missing,
  // ReadObjectModel never fills the view, and its reason would tell nothing.
  if (!model.threeMissing.empty())
    return NoView("three.js is not installed: " + Escape(model.threeMissing) +
                  " is missing (it comes with the Debian package libjs-three).");
  const QORPartView& view = model.view;
  if (!view.file) return NoView(Escape(view.reason));
  // The viewer and the download link use one address, so what is saved is the file that is drawn.
  // The markup only says "loading"; the drawing is left to the scripts that QORAnswerObjectHtml
  // adds.
  std::string source = model.ViewHref();
  std::string html =
      "<section class=\"view\" aria-label=\"3D view\">\n<div id=\"view\" class=\"viewer\" "
      "data-model=\"" +
      Escape(source) + "\" data-label=\"" + Escape(model.entry.object.Label()) +
      "\" data-state=\"loading\"></div>\n<div class=\"view-bar\"><button type=\"button\" "
      "id=\"view-fit\">Fit to part</button> <a class=\"download\" href=\"" +
      Escape(source) + "\" download=\"" + Escape(view.downloadName) + "\">Download the view (" +
      Escape(view.downloadName) + ", " + QORGroupedNumber(static_cast<int64_t>(view.file->Size())) +
      " bytes)</a> <span id=\"view-status\" class=\"view-status\" role=\"status\">Loading the 3D "
      "view&hellip;</span></div>\n";
  if (view.converted)
    html +=
        "<p class=\"view-note\">Made from the authoring part file with the visualization "
        "conversion.</p>\n";
  return html + "</section>\n";
}

// Whether the page draws any part: its own view or a child's picture.
bool DrawsParts(const QORObjectModel& model) {
  // This has to agree with ViewSection and Picture, which write the places to draw in. The answer
  // decides whether the page loads the view scripts, so a new kind of picture needs a test here as
  // well.
  if (!model.threeMissing.empty()) return false;
  if (model.view.file) return true;
  for (const QORChildModel& child : model.children)
    if (!child.viewHref.empty()) return true;
  return false;
}

}  // namespace

void QORAnswerListHtml(QORHttpResponse& res, const QORListModel& model) {
  QORAnswerPage(res, 200, "Objects", ListContent(model));
}

void QORAnswerObjectHtml(QORHttpResponse& res, const QORObjectModel& model) {
  const QORCatalogObject& o = model.entry.object;
  std::string html = Trail(model) + "<h1>" + Escape(o.Label()) + "</h1>\n<p class=\"subtitle\">" +
                     Escape(o.type) + " &middot; <span class=\"origin origin-" + Escape(o.origin) +
                     "\">" + Escape(o.origin) + "</span> &middot; <code>" + Escape(o.id) +
                     "</code></p>\n";
  html += FormatLinks("This page", model.Href(QORPageFormat::kJson));
  html += ViewSection(model);
  html += "<section class=\"attributes\">\n<h2>Attributes</h2>\n<table>\n" + AttributeRows(o) +
          "</table>\n</section>\n";
  html +=
      FilesSection(model.files) + MappingsSection(model.entry.mappings) + StructureSection(model);
  // The list stays empty when nothing is drawn, so that a page of plain text and tables does not
  // make the browser load the viewer.
  std::vector<std::string> scripts;
  if (DrawsParts(model)) scripts.assign(std::begin(kQORViewScripts), std::end(kQORViewScripts));
  QORAnswerPage(res, 200, o.Label(), html, scripts);
}
