// The store pages as data: every page as JSON, and the list as CSV, for
// scripts. The JSON's keys are snake_case, as the command line's; texts of
// the store that are not valid UTF-8 have U+FFFD in place of the bytes that
// are not.
#include <nlohmann/json.hpp>
#include <string>

#include "QORStorageHtml.h"
#include "QORStoragePageModels.h"
#include "QORStorageSupport.h"

namespace {

using Json = nlohmann::ordered_json;

const char kCsvType[] = "text/csv; charset=utf-8; header=present";

// An optional text of the store: null when it has none.
Json Optional(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// An object named by another: enough to show it and reach it.
Json Summary(const QORCatalogObject& o) {
  return Json{{"id", o.id}, {"type", o.type}, {"label", o.Label()}, {"url", QORObjectHref(o.id)}};
}

// Every column of an object.
Json Record(const QORCatalogObject& o) {
  return Json{{"id", o.id},
              {"type", o.type},
              {"label", o.Label()},
              {"name", o.name},
              {"title", o.title},
              {"description", o.description},
              {"origin", o.origin},
              {"import_source", Optional(o.importSource)},
              {"import_id", Optional(o.importId)},
              {"import_stamp", Optional(o.importStamp)},
              {"external_id", Optional(o.externalId)},
              {"site_id", Optional(o.siteId)},
              {"package_path", Optional(o.packagePath)},
              {"package_element_id", Optional(o.packageElementId)},
              {"imported", o.createdAt},
              {"url", QORObjectHref(o.id)}};
}

// The paging members of a list of "total" rows shown "page" by "page".
Json Paging(int64_t total, int64_t page, const std::string& prev, const std::string& next) {
  return Json{{"total", total},
              {"page", page},
              {"pages", QORPageCount(total)},
              {"per_page", kQORObjectsPerPage},
              {"prev", page > 1 ? Json(prev) : Json(nullptr)},
              {"next", page < QORPageCount(total) ? Json(next) : Json(nullptr)}};
}

void AnswerJson(QORHttpResponse& res, const Json& body) {
  QORAnswerJson(res, 200, body.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  QORSetPageHeaders(res);
}

const char* StateName(QORStoredFileState state) {
  switch (state) {
    case QORStoredFileState::kSame:
      return "same";
    case QORStoredFileState::kChanged:
      return "changed";
    case QORStoredFileState::kMissing:
      break;
  }
  return "missing";
}

Json Files(const std::vector<QORFileModel>& files) {
  Json list = Json::array();
  for (const QORFileModel& served : files) {
    const QORCatalogFile& f = served.file;
    list.push_back({{"role", f.role},
                    {"position", f.position},
                    {"filename", f.filename},
                    {"format", f.format},
                    {"size", f.size},
                    {"md5", Optional(f.md5)},
                    // An upload's MD5 was checked as it came in, and is again before it
                    // is served; a package's is its manifest's word.
                    {"md5_checked", !f.md5.empty() && QORIsOwnFile(f)},
                    {"state", StateName(served.state)},
                    {"problem", Optional(served.problem)},
                    {"download", Optional(served.href)}});
  }
  return list;
}

Json Mappings(const std::vector<QORCatalogMapping>& mappings) {
  Json list = Json::array();
  for (const QORCatalogMapping& m : mappings)
    list.push_back({{"component_type", m.componentType},
                    {"external_id", m.externalId},
                    {"complete", m.complete},
                    {"environment", m.environment},
                    {"site_id", Optional(m.siteId)},
                    {"package_path", Optional(m.packagePath)},
                    {"written", m.createdAt}});
  return list;
}

Json View(const QORObjectModel& model) {
  if (!model.threeMissing.empty())
    return {{"url", nullptr},
            {"reason", "three.js is not installed: " + model.threeMissing + " is missing."}};
  const QORPartView& view = model.view;
  if (!view.file) return {{"url", nullptr}, {"reason", view.reason}, {"busy", view.busy}};
  return {{"url", model.ViewHref()},
          {"filename", view.downloadName},
          {"size", view.file->Size()},
          {"converted", view.converted}};
}

Json Trail(const QORCatalogTrail& trail) {
  Json above = Json::array();
  for (const QORCatalogObject& o : trail.above) above.push_back(Summary(o));
  return {{"above", above}, {"cut", trail.cut}, {"loop", trail.loop}};
}

Json Parents(const std::vector<QORCatalogLink>& parents) {
  Json list = Json::array();
  for (const QORCatalogLink& link : parents)
    list.push_back(
        {{"kind", link.kind}, {"position", link.position}, {"object", Summary(link.other)}});
  return list;
}

Json Children(const QORObjectModel& model) {
  Json items = Json::array();
  for (const QORChildModel& child : model.children) {
    const QORCatalogLink& link = child.link;
    items.push_back({{"kind", link.kind},
                     {"position", link.position},
                     {"object", Summary(link.other)},
                     {"places", link.target.id.empty() ? Json(nullptr) : Summary(link.target)},
                     {"picture_view", Optional(child.viewHref)}});
  }
  Json children =
      Paging(model.entry.childCount, model.page, model.Href(QORPageFormat::kJson, model.page - 1),
             model.Href(QORPageFormat::kJson, model.page + 1));
  children["items"] = items;
  return children;
}

Json Trees(const std::vector<QORTreeModel>& trees) {
  Json list = Json::array();
  for (const QORTreeModel& tree : trees) {
    Json rows = Json::array();
    for (const QORCatalogTreeRow& row : tree.tree.rows)
      rows.push_back({{"depth", row.depth},
                      {"kind", Optional(row.kind)},
                      {"object", Summary(row.object)},
                      {"loop", row.loop}});
    list.push_back({{"root", Summary(tree.root)}, {"rows", rows}, {"cut", tree.tree.cut}});
  }
  return list;
}

// "text" with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // No overlong form, no surrogate, nothing past U+10FFFF.
      unsigned next = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xC0 || c == 0xC1) && !(c == 0xE0 && next < 0xA0) &&
              !(c == 0xED && next >= 0xA0) && !(c == 0xF0 && next < 0x90) &&
              !(c == 0xF4 && next >= 0x90) && c <= 0xF4;
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace

std::string QORCsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

void QORAnswerListJson(QORHttpResponse& res, const QORListModel& model) {
  Json objects = Json::array();
  for (const QORCatalogObject& o : model.result.objects) objects.push_back(Record(o));
  Json body = {{"q", Optional(model.filter.match)},
               {"origin", Optional(model.filter.origin)},
               {"sort", model.SortText()}};
  body.update(Paging(model.result.total, model.page,
                     model.Href(QORPageFormat::kJson, model.page - 1),
                     model.Href(QORPageFormat::kJson, model.page + 1)));
  body["objects"] = objects;
  AnswerJson(res, body);
}

void QORAnswerListCsv(QORHttpResponse& res, const QORListModel& model) {
  // Values go out exactly as the store holds them: a script reads the part
  // number "-M8" or the title "=B2" back as it was. So no cell is changed
  // to guard a spreadsheet against formulas; see docs/store-pages.md.
  std::string csv = "id,title,type,origin,import_id,imported\r\n";
  for (const QORCatalogObject& o : model.result.objects) {
    for (const std::string* field : {&o.id, &o.Label(), &o.type, &o.origin, &o.ImportKey()})
      csv += QORCsvField(ValidUtf8(*field)) + ",";
    csv += QORCsvField(ValidUtf8(o.createdAt)) + "\r\n";
  }
  res.status = 200;
  res.SetContent(csv, kCsvType);
  res.SetHeader("Content-Disposition", "attachment; filename=\"objects.csv\"");
  QORSetPageHeaders(res);
}

void QORAnswerObjectJson(QORHttpResponse& res, const QORObjectModel& model) {
  Json trees = Trees(model.trees);
  AnswerJson(res, Json{{"object", Record(model.entry.object)},
                       {"trail", Trail(model.trail)},
                       {"view", View(model)},
                       {"files", Files(model.files)},
                       {"mappings", Mappings(model.entry.mappings)},
                       {"parents", Parents(model.entry.parents)},
                       {"children", Children(model)},
                       {"trees", trees}});
}
