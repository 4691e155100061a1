// The store pages of the local web services: read-only pages for people,
// with the part in 3D (three.js from Debian's libjs-three, served by the
// service), and the same pages as data for scripts.
//
//   GET /                          the objects; ?q=TEXT, ?origin=web|package,
//                                  ?sort=[-]COLUMN, ?page=N (50 a page)
//   GET /objects.json, .csv        the same list as JSON, or as CSV
//   GET /objects/ID                one object: trail, attributes, files, mapping rows,
//                                  structure, 3D view; ?page=N of its children
//   GET /objects/ID.json           the same as JSON
//   GET /objects/ID/view.glb       its 3D view (model/gltf-binary)
//   GET /objects/ID/files/ROLE/N   its file of that role and position, to download
//   GET /assets/NAME               the pages' stylesheet and scripts
//   GET /assets/three/NAME         three.min.js, GLTFLoader.js, OrbitControls.js
//
// "/" and "/objects/ID" answer JSON (and the list CSV) also to a request
// whose Accept prefers it to HTML. Every answer carries the page headers of
// QORStorageHtml.h. No page shows a ticket, a receipt or a token: the pages
// read the store only through the catalogue (QORPLMCatalog.h), which never
// reads the check-in state.
//
// The handlers read the request's path and target, and of its header lines
// only Accept, Accept-Encoding and If-None-Match.
//
// Thread safety: the handlers run on the server's worker threads; a
// conversion runs in a child process, one per object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QORHttpServer.h"
#include "QORStorageServedFiles.h"
#include "store/QORPLMCatalog.h"

class QORStorageService;

// "/", "/objects.json" and "/objects.csv".
void QORServeObjectList(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res);
// Every path under /objects/: an object's page, its view or one of its files.
void QORServeObjects(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res);
void QORServeObjectView(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res);
// /objects/ID/files/ROLE/POSITION.
void QORServeObjectFile(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res);
void QORServeAsset(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res);

// The calling thread's store connection; null, with the 503 page that says
// so set in "res" (and the store's message logged), when it cannot be opened.
// "asData": the service's JSON error rather than a page.
QORPLMStore* QOROpenPagesStore(QORStorageService& service, QORHttpResponse& res,
                               bool asData = false);
// Sets the 503 page for a store that could not be read, and logs "hr".
void QORAnswerStoreReadFailed(QORHttpResponse& res, HRESULT hr, bool asData = false);

// The scripts of the 3D view, in the order the page loads them.
extern const char* const kQORViewScripts[4];

// Whether every file of three.js that the 3D view needs is installed; the
// first one missing goes to "missing".
bool QORThreeInstalled(const QORStorageService& service, std::string& missing);

// Opens a file of the store as its import recorded it: by its name in the
// files folder, or by its absolute path in the package folder. A package's
// MD5 is what its manifest says, which the import does not check, so only
// its size is held against it; an upload's MD5 was checked as it came in
// and is checked again (QOROpenStoredFile).
QORStoredFileState QOROpenRecordedFile(const QORStorageService& service, const QORCatalogFile& file,
                                       std::shared_ptr<QORHttpFileBody>& body, std::string& why);
// Why a file of the store is not served, as the end of a sentence that
// begins with its name: "is missing from ...", "has changed since the
// import (...)". "why" is what QOROpenRecordedFile said.
std::string QORNotServedReason(QORStoredFileState state, const QORCatalogFile& file,
                               const std::string& why);
// Whether the file's bytes lie in the service's files folder (a web
// import's), whose MD5 the service checked itself.
bool QORIsOwnFile(const QORCatalogFile& file);

// The link that downloads "file" of the object "id".
std::string QORFileHref(const std::string& id, const QORCatalogFile& file);

// Answers with the open file "body" of the store, to be saved as
// "downloadName": its entity tag (QORStoredFileEtag) and Cache-Control:
// private, no-cache, 304 with no body when the request's If-None-Match names
// the tag, else 200 with the file sent a piece at a time as "type".
void QORAnswerStoredFile(const QORHttpRequest& req, QORHttpResponse& res,
                         std::shared_ptr<QORHttpFileBody> body, const std::string& type,
                         const std::string& downloadName);

// The 3D view of an object.
struct QORPartView {
  // The glTF binary file to serve, open; null when there is none.
  std::shared_ptr<QORHttpFileBody> file;
  // Made from the authoring part file (and kept in the files folder's
  // "views" folder), rather than the visualization file that came with it.
  bool converted = false;
  // None just now: its conversion, or as many others as may run at once,
  // are under way.
  bool busy = false;
  // When there is none: why, as a sentence.
  std::string reason;
  // The name to save it under: its visualization file's, or its part
  // file's, with ".glb".
  std::string downloadName;
};

// Finds the view of the object "id" with "files": its visualization file,
// else the view already converted from its first authoring part file, else
// one converted from it now with the conversion of
// QORTyxHelper::GetHVLFromQORPart in a child process (qor-view-converter)
// within the service's limits on a conversion's time and memory, and kept.
// One conversion runs per object, and a few in all; a call that would need
// another is answered at once (busy). With "convert" false, a view that
// would have to be converted first is not made (reason says so).
// The files of the store are opened as QOROpenStoredFile does, so a file
// that is no longer the one imported gives no view, and the reason says it
// changed. A failed conversion is not kept: the next call tries again.
QORPartView QORFindPartView(QORStorageService& service, const std::string& id,
                            const std::vector<QORCatalogFile>& files, bool convert = true);
