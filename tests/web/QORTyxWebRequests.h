// What the tests of the web services' requests share: the recording server
// they send to, the header lines the JSON requests carry, and a connection
// closed without an answer. The fixture lives outside an anonymous namespace so that the
// test files that share it share its suite.
#pragma once

#include <string>
#include <vector>

#include "QORLoopbackServer.h"
#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"

// The security context the requests are sent in, and the helper's form boundary.
const char kContext[] = "PartCurator.Kestrel Works.Common Space";
const char kBoundary[] = "QORTyxWebServicesHelper_FormBoundary";

inline std::vector<std::string> JsonLines(const QORLoopbackServer& server, bool withToken) {
  std::vector<std::string> lines = {"Host: 127.0.0.1:" + std::to_string(server.Port()),
                                    "Accept: application/json",
                                    "Content-Type: application/json",
                                    std::string("SecurityContext: ctx::") + kContext};
  if (withToken) lines.push_back("TLM_CSRF_TOKEN: tok-1");
  return lines;
}

// The header lines without the Content-Length that a POST carries.
inline std::vector<std::string> WithoutLength(const QORRecordedRequest& request) {
  std::vector<std::string> lines;
  for (const std::string& line : request.headerLines)
    if (line.rfind("Content-Length:", 0) != 0) lines.push_back(line);
  return lines;
}

// A connection closed at once, without an answer.
inline QORScriptedAnswer Closed() {
  QORScriptedAnswer answer;
  answer.mode = QORScriptedAnswer::kCloseAtOnce;
  return answer;
}

// A recording server and a helper to send to it.
class QORTyxWebRequests : public ::testing::Test {
 protected:
  QORLoopbackServer server;
  QORTyxHelper helper;
  QORTyxHelperTestAccess access{helper};
  QORTempDir dir;
};
