// What a store page shows, read once from the store and the files folder,
// and drawn as HTML for people (QORStoragePageHtml.cpp) or written as JSON
// and CSV for scripts (QORStoragePageData.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "QORStoragePages.h"

enum class QORPageFormat { kHtml, kJson, kCsv };

// Objects a page of the list or of an object's children holds.
const int64_t kQORObjectsPerPage = 50;

// The pages that "total" rows take; an empty list has its first page.
int64_t QORPageCount(int64_t total);

// The columns the list is sorted by, as ?sort= names them.
struct QORSortColumn {
  const char* name;     // "title"
  const char* heading;  // "Title"
  QORCatalogSort sort;
  bool newestFirst;  // the order a click on its heading begins with: descending
};
extern const QORSortColumn kQORSortColumns[5];

// The list of objects: the query it answers and what the store gave.
struct QORListModel {
  QORCatalogFilter filter;  // its sort, limit and offset included
  int64_t page = 1;
  QORCatalogPage result;

  // ?sort's text: "title", "-imported".
  std::string SortText() const;
  // The list with this query, in "format", at page "n" (0: this page), sorted
  // by "sortText" (empty: this sort).
  std::string Href(QORPageFormat format, int64_t n = 0, const std::string& sortText = "") const;
};

// A file of the object, as the pages hand it out.
struct QORFileModel {
  QORCatalogFile file;
  QORStoredFileState state = QORStoredFileState::kMissing;
  // When it is not served: the end of a sentence that begins with its name.
  std::string problem;
  std::string href;  // the download, when it is served
};

// A child of the object, with the part it stands for and that part's view.
struct QORChildModel {
  QORCatalogLink link;
  // The object a picture of the child shows: the part an instance places,
  // else the child itself.
  const QORCatalogObject& Part() const { return link.target.id.empty() ? link.other : link.target; }
  std::string viewHref;  // the part's 3D view, when it has one to draw now
  std::string noView;    // else why there is no picture, as a short sentence
};

struct QORTreeModel {
  QORCatalogObject root;
  QORCatalogTree tree;
};

struct QORObjectModel {
  QORCatalogEntry entry;
  int64_t page = 1;  // of its children
  QORCatalogTrail trail;
  std::vector<QORFileModel> files;  // as entry.files
  std::vector<QORChildModel> children;
  std::vector<QORTreeModel> trees;  // the whole structure below each root that holds it
  // The 3D view; "threeMissing" names a file of three.js that is not
  // installed (and then no view was looked for).
  QORPartView view;
  std::string threeMissing;

  std::string ViewHref() const;  // "" when there is no view
  // The object's page in "format", showing its children's page "n" (0: this one).
  std::string Href(QORPageFormat format, int64_t n = 0) const;
};

// The HTML pages.
void QORAnswerListHtml(QORHttpResponse& res, const QORListModel& model);
void QORAnswerObjectHtml(QORHttpResponse& res, const QORObjectModel& model);

// The same as data: JSON (nlohmann, invalid UTF-8 replaced by U+FFFD), and
// the list also as CSV.
void QORAnswerListJson(QORHttpResponse& res, const QORListModel& model);
void QORAnswerListCsv(QORHttpResponse& res, const QORListModel& model);
void QORAnswerObjectJson(QORHttpResponse& res, const QORObjectModel& model);

// "text" as one CSV field: in double quotes, its own doubled, when it holds a
// comma, a quote, a CR or an LF; as it is otherwise.
std::string QORCsvField(const std::string& text);

// The trail is walked at most this many parents up.
const int64_t kQORTrailSteps = 64;
// The tree below a root is shown up to this many rows.
const int64_t kQORTreeRows = 2000;
