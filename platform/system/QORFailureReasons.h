// The platform's failure reasons: why a call of a platform service failed, in
// words a user can act on, kept for each thread.
//
// Each service records one reason where it maps a native error (errno, a
// libcurl code, an HTTP status, libxml2's or SQLite's message) to its result
// code, with the context that the code loses: the path, the URL, the program,
// the line and column. A library built on the platform records its own
// reasons under QorFailureLibrary (a value that was not found, a setting that
// is missing).
//
// For each thread the service keeps the last reason of every service and the
// first reason recorded since the thread last called Forget(). A caller that
// calls Forget() when an operation begins finds in GetFirst() the failure that
// started the operation's trouble: what failed after it (a file that the
// failed step did not write, a request to the URL that discovery did not
// find) is most often its consequence.
//
// A reason is one line of UTF-8 text: Record() turns control characters into
// blanks. Recorders leave out secrets (a URL goes without its query, user
// and password).
//
// Thread safety: every call works on the calling thread's reasons; the test
// seam is set before other threads use the service.
#pragma once

#include <string>

#include "system/QORTypes.h"

// The services that record reasons.
enum QORFailureService {
  QorFailureFiles = 0,   // files and directories of the system services
  QorFailureProcess,     // child processes
  QorFailureHttp,        // the HTTP client
  QorFailureXml,         // the XML services
  QorFailureStore,       // the PLM store
  QorFailureBatch,       // the batch monitor and its servers
  QorFailureNavigation,  // the security context, identification and opening
  QorFailureExchange,    // the exchange documents
  QorFailureLibrary,     // a library built on the platform, for its own reasons
  QorFailureServiceCount
};

struct QOR_PLATFORM_EXPORT QORFailureReason {
  QORFailureService service = QorFailureLibrary;
  HRESULT code = S_OK;  // the code the failing call returned
  std::string text;     // one line, UTF-8
};

// Where the reasons go; the default keeps them per thread. A test double may
// record the calls or answer with chosen reasons.
class QOR_PLATFORM_EXPORT QORFailureReasonsBackend {
 public:
  virtual ~QORFailureReasonsBackend() = default;
  virtual void Record(const QORFailureReason& reason) = 0;
  virtual bool GetLast(QORFailureService service, QORFailureReason& reason) = 0;
  virtual bool GetFirst(QORFailureReason& reason) = 0;
  virtual void Forget() = 0;
};

class QOR_PLATFORM_EXPORT QORFailureReasons {
 public:
  // Records why a call of "service" failed with "code" (a failure code;
  // a success code is ignored). "text" says what failed and why, for example
  // "cannot open /parts/bolt.csv: No such file or directory".
  static void Record(QORFailureService service, HRESULT code, const std::string& text);
  // Records "what" followed by ": " and the text of the errno value "err".
  static void RecordErrno(QORFailureService service, HRESULT code, const std::string& what,
                          int err);

  // The last reason that "service" recorded on this thread since Forget().
  // Returns false ("reason" untouched) when there is none.
  static bool GetLast(QORFailureService service, QORFailureReason& reason);
  // The first reason recorded on this thread since Forget(), of any service.
  // Returns false ("reason" untouched) when there is none.
  static bool GetFirst(QORFailureReason& reason);
  // Forgets every reason of this thread.
  static void Forget();

  // "files", "process", "http", "xml", "store", "batch", "navigation",
  // "exchange", "library".
  static const char* ServiceName(QORFailureService service);

  // Test seam: routes the calls to "backend" (not owned); null restores the
  // per-thread keeper. Gives the backend it replaces (null for the keeper).
  static QORFailureReasonsBackend* SetBackendForTests(QORFailureReasonsBackend* backend);
  // The per-thread keeper, for doubles that delegate to it.
  static QORFailureReasonsBackend& ThreadBackend();
};

// The name of a result code of the platform or of the Windows set it follows,
// as its row in QORResultCodes.def gives it: "S_OK", "E_FAIL",
// "QOR_E_HTTP_TIMEOUT", "E_FILE_NOT_FOUND"; a code made from another errno
// value is named after it ("E_ERRNO_ENOSPC"); any other code gives "". Never
// null.
QOR_PLATFORM_EXPORT const char* QORResultName(HRESULT code);
