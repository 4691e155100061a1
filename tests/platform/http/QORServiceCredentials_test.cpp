/*
 * Checks how the key for a service is found and sent. A URL is reduced to its origin, the scheme,
 * host and port; key files pair an origin with a key, and the first match in reading order wins.
 * The client then turns the key into an Authorization line. Files go into a temporary directory
 * and environment settings point at them, so both have to be in place before a lookup or request.
 */
#include "http/QORServiceCredentials.h"

#include <string>
#include <vector>

#include "QORLoopbackServer.h"
#include "QORTestSupport.h"
#include "http/QORHttpClient.h"

namespace {

const char kKey[] = "7c1f0e2d9b8a47c6a5e4d3c2b1a09f8e7c1f0e2d9b8a47c6a5e4d3c2b1a09f8e";

TEST(QORServiceCredentialsTest, OriginsOfUrls) {
  struct Case {
    const char* label;
    const char* url;
    const char* origin;
  };
  // The port is written out even when it is the scheme's default, and letter case and leading
  // zeros are evened out, so different spellings of one service give equal text.
  const Case kCases[] = {
      {"path and query dropped", "http://127.0.0.1:8040/objects/1?page=2", "http://127.0.0.1:8040"},
      {"letter case of scheme and host", "HTTPS://Plm.Example.TEST:8443",
       "https://plm.example.test:8443"},
      {"default port of http", "http://plm.example.test/", "http://plm.example.test:80"},
      {"default port of https", "https://plm.example.test", "https://plm.example.test:443"},
      {"user and password dropped", "http://ada:pw@127.0.0.1:8040/", "http://127.0.0.1:8040"},
      {"IPv6 literal", "http://[::1]:8040/x", "http://[::1]:8040"},
      {"leading zeros of a port", "http://127.0.0.1:08040", "http://127.0.0.1:8040"},
      {"another scheme", "ftp://127.0.0.1:21/", ""},
      {"a port that is not a number", "http://127.0.0.1:80x/", ""},
      {"no host", "http://:8040/", ""},
      {"not a URL", "127.0.0.1:8040", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.origin, QORUrlOrigin(c.url));
  }
}

// The keys of the files named by the setting come first, in its order; then
// those of the services beside the platform's store.
TEST(QORServiceCredentialsTest, KeysComeFromTheSettingThenBesideTheStore) {
  QORTempDir dir;
  // Mixes what a file edited by hand may hold: a comment, an empty line, blanks around the entry,
  // a tab as separator and a CR at the end. The escape \x01 stops before the k because k is not a
  // hex digit; a letter from a to f there would be read as part of it.
  std::string handed = dir.Write("team.credentials",
                                 "# handed out for the team's service\n"
                                 "\n"
                                 "  https://plm.example.test:8443\t" +
                                     std::string(kKey) +
                                     "  \r\n"
                                     "http://127.0.0.1:8041 bad\x01key\n"
                                     "http://127.0.0.1:8042\n");
  // b is written before a and both name port 8040, so finding "first" shows that the names decide
  // the order, not the time of writing.
  dir.Write("runs/b", "http://127.0.0.1:8040 second\n");
  dir.Write("runs/a", "http://127.0.0.1:8040 first\nhttp://127.0.0.1:8043 from-a-folder\n");
  dir.Write("runs/.c-written", "http://127.0.0.1:8044 half-written\n");
  std::string store = dir.File("home/plm.db");
  dir.Write("home/plm.db", "");
  // The folder's name is the store's path with .services added. Port 8043 is also in runs/a, which
  // is read earlier, while 8045 is listed here alone.
  dir.Write("home/plm.db.services/run",
            "http://127.0.0.1:8043 beside\nhttp://127.0.0.1:8045 own\n");
  QORScopedEnv storeSetting("QOR_PLM_STORE", store.c_str());
  // Colons part the entries. The double colon makes an empty entry and the last one does not
  // exist; the lookup has to pass over both and still reach the other places.
  std::string list = handed + "::" + dir.File("runs") + ":" + dir.File("missing");
  QORScopedEnv setting("QOR_HTTP_CREDENTIALS", list.c_str());
  struct Case {
    const char* label;
    const char* url;
    std::string key;
  };
  const Case kCases[] = {
      {"a handed file, its blanks around", "https://PLM.example.test:8443/resources", kKey},
      {"another port", "https://plm.example.test:9443/", ""},
      {"another scheme", "http://plm.example.test:8443/", ""},
      {"a key holding a control character", "http://127.0.0.1:8041/", ""},
      {"a line without a key", "http://127.0.0.1:8042/", ""},
      {"a folder's files in name order", "http://127.0.0.1:8040/", "first"},
      {"the setting before the store's services", "http://127.0.0.1:8043/", "from-a-folder"},
      {"a file being written", "http://127.0.0.1:8044/", ""},
      {"beside the platform's store", "http://127.0.0.1:8045/", "own"},
      {"no service there", "http://127.0.0.1:8046/", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.key, QORFindServiceKey(c.url));
  }
}

// The client adds the platform's line to requests for a service it holds a
// key for, after the caller's lines, and to no other request; a caller's own
// Authorization line goes out instead.
TEST(QORServiceCredentialsTest, TheClientAddsTheKeyForItsServiceOnly) {
  // The two servers differ by port, so a key matched by host alone would also go to the other one.
  QORLoopbackServer service, other;
  QORTempDir dir;
  std::string file = dir.Write("credentials", service.Url("") + " " + kKey + "\n");
  QORScopedEnv setting("QOR_HTTP_CREDENTIALS", file.c_str());
  // Points at a place without services, so that a store set up on the machine cannot add keys to
  // the test.
  QORScopedEnv store("QOR_PLM_STORE", dir.File("plm.db").c_str());
  struct Case {
    const char* label;
    std::string url;
    std::vector<std::string> lines;
    std::vector<std::string> expected;  // after Host
  };
  const Case kCases[] = {
      {"the service",
       service.Url("/environment/list"),
       {"Accept: application/json\r\n"},
       {"Accept: application/json", std::string("Authorization: Bearer ") + kKey}},
      {"its own line",
       service.Url("/x"),
       {"Authorization: Basic YWRhOnB3\r\n"},
       {"Authorization: Basic YWRhOnB3"}},
      {"another peer",
       other.Url("/environment/list"),
       {"Accept: application/json\r\n"},
       {"Accept: application/json"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORHttpClient client(nullptr, 1, 1);
    ASSERT_HR(S_OK,
              client.OpenRequest("GET", c.url.c_str(), QORHttpClient::kKeepConnection, nullptr));
    for (const std::string& line : c.lines)
      ASSERT_HR(S_OK, client.AddRequestHeaders(line.c_str(), QORHttpClient::kHeaderCoalesce));
    ASSERT_HR(S_OK, client.SendRequest(nullptr, 0));
    // Two of the three cases call the same service, so its record grows, and back() takes the
    // request of the current case.
    QORLoopbackServer& peer = c.url.find(service.Url("")) == 0 ? service : other;
    std::vector<QORRecordedRequest> requests = peer.Requests();
    ASSERT_FALSE(requests.empty());
    std::vector<std::string> lines = requests.back().headerLines;
    ASSERT_FALSE(lines.empty());
    // Host is left out and the rest compared as a whole, so a second Authorization line beside the
    // caller's own would fail the test.
    EXPECT_EQ(c.expected, std::vector<std::string>(lines.begin() + 1, lines.end()));
  }
}

}  // namespace
