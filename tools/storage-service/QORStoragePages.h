// The store pages of the local web services: read-only HTML for people, with
// the part in 3D (three.js from Debian's libjs-three, served by the service).
//
//   GET /                          the objects, newest first; ?q=TEXT, ?origin=web|package,
//                                  ?page=N (50 a page)
//   GET /objects/ID                one object: attributes, files, mapping rows, structure, 3D view
//   GET /objects/ID/view.glb       its visualization file (model/gltf-binary)
//   GET /assets/NAME               the pages' stylesheet and scripts
//   GET /assets/three/NAME         three.min.js, GLTFLoader.js, OrbitControls.js
//
// Every answer carries the page headers of QORStorageHtml.h. No page shows a
// ticket, a receipt or a token: the pages read the store only through the
// catalogue (QORPLMCatalog.h), which never reads the check-in state.
//
// The handlers read only the request's path and target (never its header
// lines or parsed parameters).
//
// Thread safety: the handlers run on the server's worker threads; a
// conversion runs in a child process, one per object.
#pragma once

#include <memory>
#include <string>

#include "QORHttpServer.h"
#include "store/QORPLMCatalog.h"

class QORStorageService;

void QORServeObjectList(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res);
// Every path under /objects/: an object's page or its view.
void QORServeObjects(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res);
void QORServeObjectPage(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res);
void QORServeObjectView(QORStorageService& service, const QORHttpRequest& req,
                        QORHttpResponse& res);
void QORServeAsset(QORStorageService& service, const QORHttpRequest& req, QORHttpResponse& res);

// The calling thread's store connection; null, with the 503 page that says
// so set in "res" (and the store's message logged), when it cannot be opened.
QORPLMStore* QOROpenPagesStore(QORStorageService& service, QORHttpResponse& res);
// Sets the 503 page for a store that could not be read, and logs "hr".
void QORAnswerStoreReadFailed(QORHttpResponse& res, HRESULT hr);

// The scripts of the 3D view, in the order the page loads them.
extern const char* const kQORViewScripts[4];

// Reads the whole of "path" into "bytes" when it is a regular file (never
// waiting on a FIFO or reading a device). False otherwise, errno set.
bool QORReadRegularFile(const std::string& path, std::string& bytes);

// Whether every file of three.js that the 3D view needs is installed; the
// first one missing goes to "missing".
bool QORThreeInstalled(const QORStorageService& service, std::string& missing);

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
};

// Finds the view of "entry": its visualization file, else the view already
// converted from its first authoring part file, else one converted from it
// now with the conversion of QORTyxHelper::GetHVLFromQORPart in a child
// process (qor-view-converter) within the service's limits on a
// conversion's time and memory, and kept. One conversion runs per object,
// and a few in all; a call that would need another is answered at once
// (busy).
// The files of the store are opened as QOROpenStoredFile does, so a file
// that is no longer the one imported gives no view, and the reason says it
// changed. A failed conversion is not kept: the next call tries again.
QORPartView QORFindPartView(QORStorageService& service, const QORCatalogEntry& entry);
