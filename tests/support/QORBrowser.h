// A headless Chromium for tests of the store pages, driven over the DevTools
// protocol on a pipe (--remote-debugging-pipe): no port to pick, nothing
// but the browser itself.
//
//   QORBrowser browser;
//   ASSERT_TRUE(browser.Started()) << browser.Error();
//   ASSERT_TRUE(browser.Open(url)) << browser.Error();       // waits for the load event
//   nlohmann::json title;
//   ASSERT_TRUE(browser.Evaluate("document.title", title));  // awaits a promise
//   EXPECT_TRUE(browser.Problems().empty());                 // console errors, exceptions
//
// The browser is found as $QOR_CHROMIUM, else "chromium" on PATH. It runs
// with a fresh profile in a temporary folder, no background networking and
// WebGL in software (SwiftShader); --no-sandbox only when running as root.
// Its own messages go to a file of that folder (Log()). The destructor
// closes the browser, reaps it and removes the folder.
//
// Every wait ends on the browser's answer or event; the deadline of each
// (60 s) is only there so that a browser that hangs fails the test.
//
// Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QORTestSupport.h"

class QORBrowser {
 public:
  // Starts the browser with a page "width" x "height" CSS pixels large.
  explicit QORBrowser(int width = 1200, int height = 900);
  ~QORBrowser();
  QORBrowser(const QORBrowser&) = delete;
  QORBrowser& operator=(const QORBrowser&) = delete;

  bool Started() const { return !_session.empty(); }
  // Why the last call failed.
  const std::string& Error() const { return _error; }
  // What the browser wrote to standard error.
  std::string Log() const;

  // Loads "url" and waits for its load event. Forgets the problems and
  // dialogs of the page before.
  bool Open(const std::string& url);
  // Clicks the element that the JavaScript expression "element" gives, as a
  // person would follow a link, and waits for the load event of the page it
  // leads to. Forgets the problems and dialogs of the page before.
  // REQUIRES: the click leads to another page.
  bool Follow(const std::string& element);
  // Evaluates a JavaScript expression in the page, awaiting it when it is a
  // promise; "value" gets its result (by value, as JSON).
  bool Evaluate(const std::string& expression, nlohmann::json& value);
  // A PNG of the page as it shows: the viewport, or the whole page, or the
  // given rectangle of CSS pixels.
  bool Screenshot(std::string& png, bool wholePage = false);
  bool Screenshot(std::string& png, double x, double y, double width, double height);

  // Makes the page's network as slow as a remote link: "latencyMs" more for
  // every request and at most "bytesPerSecond" down (and up).
  bool Throttle(double latencyMs, double bytesPerSecond);
  // Types "key" (a DOM key name: "Tab", "ArrowLeft", "+", "a") into what has
  // the focus, as a keyboard does: its key down, a character where it has
  // one, and its key up.
  bool Press(const std::string& key);
  // Lets the page download files into "folder" under their own names, and
  // reports their ends (WaitForDownload).
  bool AllowDownloads(const std::string& folder);
  // Waits for the next download to end; "name" gets the name it was saved
  // under. False when it was cancelled or did not end in time.
  bool WaitForDownload(std::string& name);

  // What the page reported as errors since it was opened: console.error and
  // console.assert calls, uncaught exceptions, and the browser's own error
  // entries (a resource that failed to load, a refused script or style).
  const std::vector<std::string>& Problems() const { return _problems; }
  // The messages of the alert, confirm and prompt dialogs the page opened
  // (each dismissed at once).
  const std::vector<std::string>& Dialogs() const { return _dialogs; }

 private:
  bool Launch(int width, int height);
  // Sends a command and waits for its answer, handling events meanwhile.
  bool Call(const std::string& method, const nlohmann::json& params, nlohmann::json& result,
            bool toPage = true);
  // Reads one message; false at the deadline or when the pipe closes.
  bool Read(nlohmann::json& message, long long deadlineMs);
  void HandleEvent(const nlohmann::json& message);

  QORTempDir _dir;
  pid_t _pid = -1;
  int _toBrowser = -1;
  int _fromBrowser = -1;
  std::string _buffer;
  int _nextId = 1;
  std::string _session;
  bool _loaded = false;
  std::string _error;
  std::vector<std::string> _problems;
  std::vector<std::string> _dialogs;
  // Downloads begun (guid to suggested name) and ended ("" when cancelled).
  std::vector<std::pair<std::string, std::string>> _downloadsBegun;
  std::vector<std::string> _downloadsEnded;
};

// The path of the browser the tests use: $QOR_CHROMIUM, else "chromium"
// found on PATH; "" when there is none.
std::string QORFindChromium();
