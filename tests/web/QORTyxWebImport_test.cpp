// The web import from end to end: against a recording server for the order
// of requests and each failing step, and against qor-storage-service.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QORLoopbackServer.h"
#include "QORStorageServiceFixture.h"
#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "process/QORProcess.h"
#include "store/QORPLMStore.h"
#include "system/QORBinary.h"

namespace {

// Runs ImportIntoDuvra from the first request to the object id, and FindDuvraObject after it.
// ScriptedPlatform plays the server where a test needs one broken answer, the exact order of
// requests or a hook during an upload; the storage service fixture is used where stored results
// count. An import fetches a token and tickets, uploads the authoring files and then the derived
// output, and sends the import request last, while CertUtil runs make the fingerprints. Tests
// therefore compare paths, printed text, leftover files and child processes as well as the result.
typedef QORScriptedAnswer Answer;

const char kContext[] = "PartCurator.Kestrel Works.Common Space";
// The HRESULT form of the Win32 "file not found" error.
const HRESULT kNotFound = static_cast<HRESULT>(0x80070002);

// These paths serve both as keys for the scripted answers and as the expected order of requests.
// Targets are cut at '?' before they are compared, so a path here must not carry a query.
const char kCsrf[] = "/resources/v1/application/CSRF/";
const char kTicket[] = "/resources/xcadwq/checkinticket/v1";
const char kCheckIn[] = "/fcs/checkin";
const char kImport[] = "/resources/xcadwq/import/v1";

// The sample part's files in a temporary folder.
struct PartFiles {
  // Must stay the first member: the initialisers below write into this folder, and members are
  // initialised in the order of their declaration.
  QORTempDir dir;
  std::string part = dir.Write("bolt.QORPart", "part");
  std::string hvl = dir.Write("bolt.hvl", "hvl");
  std::string step = dir.Write("bolt.stp", "ISO-10303-21;");
  std::string vkz = dir.Write("bolt.vkzprt", "vkz");
  std::string metadata = dir.Write("bolt_timestamp.csv", "part,stamp\nbolt,2026-12-01T08:00:00Z\n");
};

// A platform server made of scripted answers: each service path answers as
// a real one would unless a case replaces its answer.
class ScriptedPlatform {
 public:
  ScriptedPlatform() {
    server.SetHandler([this](const QORRecordedRequest& r) { return Answer(r); });
  }
  // Holds one replacement for each path; a second call for the same path overwrites the first. The
  // occurrence counts from 1 since the last Reset: with 2 for the check-in path, the authoring
  // upload still succeeds and the derived-output upload gets the replaced answer.
  void Replace(const std::string& path, const QORScriptedAnswer& answer, int occurrence = 1) {
    std::lock_guard<std::mutex> lock(_mutex);
    _faults[path] = {answer, occurrence};
  }
  // Also sets the counters back, so that occurrences start again at 1. The server's own record of
  // requests goes on growing, which is why Paths takes a starting index.
  void Reset() {
    std::lock_guard<std::mutex> lock(_mutex);
    _faults.clear();
    _seen.clear();
  }
  // Runs on the server's thread once check-in number "n" (from 1) has
  // arrived whole, before it is answered.
  std::function<void(int n)> onCheckIn;
  // The paths requested from request number "from" on (environment list left out).
  std::vector<std::string> Paths(size_t from) const {
    std::vector<std::string> paths;
    std::vector<QORRecordedRequest> all = server.Requests();
    for (size_t i = from; i < all.size(); ++i) {
      // Without a '?' find gives npos, and substr then returns the whole target.
      std::string path = all[i].target.substr(0, all[i].target.find('?'));
      // Discovery asks for this list once in a process, so it shows up in the first import and not
      // in later ones. Leaving it out lets all cases expect the same sequence.
      if (path != "/environment/list") paths.push_back(path);
    }
    return paths;
  }

  QORLoopbackServer server;

 private:
  // In this class the plain name Answer means this function, so the type is written as
  // QORScriptedAnswer. Answer::Text still reaches the type, because name lookup before "::"
  // ignores functions.
  QORScriptedAnswer Answer(const QORRecordedRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard<std::mutex> lock(_mutex);
    // Counted before the replacement is looked up, so the first request for a path has number 1.
    int n = ++_seen[path];
    auto fault = _faults.find(path);
    if (fault != _faults.end() && fault->second.second == n) return fault->second.first;
    // The storage address is this same server, which brings all later requests of the import back
    // here.
    if (path == "/environment/list")
      return Answer::Text(
          200, "{\"environments\":[{\"id\":\"T\",\"cstorage\":\"" + server.Url() + "\"}]}");
    if (path == kCsrf) return Answer::Text(200, "{\"csrf\":{\"value\":\"tok\"}}");
    // The upload address stands beside the "Component" ticket and not beside the "DerivedOutput"
    // one, yet both uploads are expected at the check-in path.
    if (path == kTicket)
      return Answer::Text(200,
                          "{\"results\":[{\"types\":[\"Component\"],\"ticket\":\"CT\","
                          "\"ticketurl\":\"" +
                              server.Url(kCheckIn) +
                              "\"},"
                              "{\"types\":[\"DerivedOutput\"],\"ticket\":\"DT\"}]}");
    if (path == kCheckIn) {
      // The hook runs with _mutex held. It must not call Replace or Reset, which would wait for
      // the same mutex for ever, and no other request is answered until it returns.
      if (onCheckIn) onCheckIn(n);
      return Answer::Text(200, "receipt " + std::to_string(n), "text/plain");
    }
    // The identifier in this answer is fixed, so tests on this platform import under "ORV-1".
    if (path == kImport)
      return Answer::Text(200, "{\"results\":[{\"importid\":\"ORV-1\",\"id\":\"OBJ\"}]}");
    return Answer::Text(404, "");
  }

  // Guards _faults and _seen, which the server's thread uses while the test's thread may call
  // Replace or Reset.
  std::mutex _mutex;
  // For each path, the answer to give and the number of the request that gets it.
  std::map<std::string, std::pair<QORScriptedAnswer, int>> _faults;
  std::map<std::string, int> _seen;
};

// Whether this process has no child left, running or ended but not reaped.
bool NoChildProcessLeft() {
  int status = 0;
  // With WNOHANG the call gives 0 while a child is still running and the child's id when one has
  // ended, so both count as a child left. Only an error with ECHILD means that there is none.
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Waits up to "ms" for the file at "path" to appear; gives whether it did.
bool WaitForFile(const std::string& path, int ms) {
  int watch = inotify_init1(IN_CLOEXEC);
  std::string folder = path.substr(0, path.rfind('/'));
  // The folder is watched because the file may not exist yet. The watch is set before the first
  // look at the path, so a file that appears between the two still raises an event and is not
  // missed.
  inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  // Looks once whatever the time allowed, so a wait of 0 ms still finds a file that is already
  // there.
  bool there = access(path.c_str(), F_OK) == 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!there && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {watch, POLLIN, 0};
    // Each wait ends after at most a second, so the deadline is checked again even when no event
    // comes. The whole wait can therefore run over by up to about a second.
    if (poll(&p, 1, 1000) > 0) {
      char events[4096];
      // What the events say does not matter; reading them empties the queue so that the next poll
      // waits again. The access call below decides whether the file is there.
      if (read(watch, events, sizeof events) < 0) break;
    }
    there = access(path.c_str(), F_OK) == 0;
  }
  close(watch);
  return there;
}

TEST(QORTyxWebImport, EachFingerprintRunsWhileItsUploadTravels) {
  ScriptedPlatform platform;
  PartFiles files;
  QORScopedEnv launcher("WendraUrl", platform.server.Url().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  // CertUtil, leaving PATH.started behind as it starts on PATH.
  std::string tool = files.dir.Write("certutil.sh", "#!/bin/sh\n: > \"$2.started\"\nexec \"" +
                                                        QORHelperDir() + "/CertUtil\" \"$@\"\n");
  chmod(tool.c_str(), 0755);
  // The script takes the path from its second argument, creates the marker file and then becomes
  // the real tool through exec, so output and exit status are the tool's own.
  QORScopedEnv certutil("QOR_CERTUTIL", tool.c_str());
  // While each upload is on the server (whole, not answered yet), its files'
  // fingerprints have started and the later upload's have not.
  auto started = [](const std::string& path) {
    return access((path + ".started").c_str(), F_OK) == 0;
  };
  // Filled on the server's thread during the uploads and compared after ImportIntoDuvra has
  // returned.
  std::vector<std::string> seen;
  // One allowance for all the waits, so that a fingerprint that never
  // starts fails the test once, not at each wait.
  int allowanceMs = 60000;
  platform.onCheckIn = [&](int n) {
    // The first check-in carries the part and visualization files, the second the STEP and VKZ
    // files.
    const std::vector<std::string>& mine = n == 1 ? std::vector<std::string>{files.part, files.hvl}
                                                  : std::vector<std::string>{files.step, files.vkz};
    for (const std::string& path : mine)
      if (WaitForFile(path + ".started", allowanceMs))
        seen.push_back(path);
      else
        allowanceMs = 0;
    // Checked after both waits, while the first upload is still unanswered. A later file's
    // fingerprint that had already started would put this extra text into the list and break the
    // comparison below.
    if (n == 1 && (started(files.step) || started(files.vkz))) seen.push_back("too early");
  };
  QORTyxHelper helper;
  QORUnicodeString objectId;
  EXPECT_HR(S_OK, helper.ImportIntoDuvra("ORV-1", "D", "T", files.part, files.hvl, files.step,
                                         files.vkz, files.metadata, objectId));
  // A fingerprint that never started would be missing from this list, so equality proves all four
  // starts, in the order of the uploads.
  EXPECT_EQ((std::vector<std::string>{files.part, files.hvl, files.step, files.vkz}), seen);
  // What goes out and in which order is as before: the import request,
  // last, carries every digest.
  EXPECT_EQ((std::vector<std::string>{kCsrf, kTicket, kCheckIn, kCheckIn, kImport}),
            platform.Paths(0));
  std::string request = platform.server.Requests().back().body;
  for (const char* digest :
       {"f4c9385f1902f7334b00b9b4ecd164de", "64607d49081f6c1410dae213683208d9",
        "f1c8fcfee7d449afcc12a92bd7360b17", "a372b8632255b407639b17a383cb1dcd"})
    EXPECT_NE(std::string::npos, request.find(std::string("\"MD5\":\"") + digest + "\""))
        << digest << " in " << request;
  // The import must have waited for every run it started before it returned.
  EXPECT_TRUE(NoChildProcessLeft());
}

TEST(QORTyxWebImport, StopsAtTheFirstFailingStep) {
  ScriptedPlatform platform;
  PartFiles files;
  QORScopedEnv launcher("WendraUrl", platform.server.Url().c_str());
  // CertUtil, except for paths that hold $FAIL_FINGERPRINT.
  std::string tool = files.dir.Write(
      "certutil.sh", "#!/bin/sh\ncase \"$2\" in *\"$FAIL_FINGERPRINT\"*) exit 1;; esac\nexec \"" +
                         QORHelperDir() + "/CertUtil\" \"$@\"\n");
  chmod(tool.c_str(), 0755);
  // The script exits with 1 when the path contains the marker and otherwise becomes the real tool.
  // An empty marker would match every path, so cases without a failing fingerprint use
  // "no-such-marker".
  QORScopedEnv certutil("QOR_CERTUTIL", tool.c_str());

  std::string fifo = files.dir.File("fifo.QORPart");
  // No writer ever opens this FIFO, so an import that opened it in the ordinary blocking way would
  // never return.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The check-in path stands twice, once for each upload. kUploads is the same sequence without
  // the import request, for failures that come after both uploads.
  const std::vector<std::string> kAll = {kCsrf, kTicket, kCheckIn, kCheckIn, kImport};
  const std::vector<std::string> kUploads = {kCsrf, kTicket, kCheckIn, kCheckIn};
  struct Case {
    const char* label;
    const char* path;  // a service whose answer is replaced, or null
    Answer answer;
    // Tells the two uploads apart, which share one path: 1 breaks the authoring upload and 2 the
    // derived-output one.
    int occurrence;
    const char* context;
    std::string part, metadata, vkz;
    const char* failFingerprint;
    HRESULT hr;
    std::vector<std::string> sent;
    const char* printed;
    // The output is preset with "old", so "old" here means that a failed import left it alone.
    const char* objectId;
    const char* importHolds = "";  // a text the import request must hold
  };
  const Answer none;
  // The list of sent paths shows where an import stops. The part file is read after the ticket is
  // fetched, so a missing one leaves two requests. The stamp file and the fingerprints are judged
  // after both uploads, so their failures leave four and no import request. A receipt of blanks
  // and line breaks counts as none. A VKZ file that cannot be read or fingerprinted is no failure:
  // its entry goes out with an empty digest.
  const Case kCases[] = {
      {"all steps", nullptr, none, 1, kContext, files.part, files.metadata, files.vkz,
       "no-such-marker", S_OK, kAll, "", "OBJ"},
      {"no security context",
       nullptr,
       none,
       1,
       nullptr,
       files.part,
       files.metadata,
       files.vkz,
       "no-such-marker",
       E_FAIL,
       {},
       "",
       "old"},
      {"token",
       kCsrf,
       Answer::Text(200, "{}"),
       1,
       kContext,
       files.part,
       files.metadata,
       files.vkz,
       "no-such-marker",
       E_FAIL,
       {kCsrf},
       "",
       "old"},
      {"ticket",
       kTicket,
       Answer::Text(200, "{}"),
       1,
       kContext,
       files.part,
       files.metadata,
       files.vkz,
       "no-such-marker",
       E_FAIL,
       {kCsrf, kTicket},
       "",
       "old"},
      {"part file unreadable",
       nullptr,
       none,
       1,
       kContext,
       files.dir.File("none.QORPart"),
       files.metadata,
       files.vkz,
       "no-such-marker",
       kNotFound,
       {kCsrf, kTicket},
       "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!"
       "\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!",
       "old"},
      // Does not wait for a writer.
      {"part file that is a FIFO",
       nullptr,
       none,
       1,
       kContext,
       fifo,
       files.metadata,
       files.vkz,
       "no-such-marker",
       E_INVALIDARG,
       {kCsrf, kTicket},
       "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!"
       "\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!",
       "old"},
      {"authoring upload",
       kCheckIn,
       Answer::Text(200, " \r\n"),
       1,
       kContext,
       files.part,
       files.metadata,
       files.vkz,
       "no-such-marker",
       E_FAIL,
       {kCsrf, kTicket, kCheckIn},
       "",
       "old"},
      {"derived-output upload", kCheckIn, Answer::Text(200, "\r\n"), 2, kContext, files.part,
       files.metadata, files.vkz, "no-such-marker", E_FAIL, kUploads, "", "old"},
      {"import stamp file missing", nullptr, none, 1, kContext, files.part,
       files.dir.File("none.csv"), files.vkz, "no-such-marker", kNotFound, kUploads, "", "old"},
      {"visualization fingerprint", nullptr, none, 1, kContext, files.part, files.metadata,
       files.vkz, ".hvl", E_FAIL, kUploads, "", "old"},
      {"VKZ fingerprint is no failure", nullptr, none, 1, kContext, files.part, files.metadata,
       files.vkz, ".vkzprt", S_OK, kAll, "", "OBJ",
       "{\"filename\":\"bolt.vkzprt\",\"streamCorelationId\":\"\",\"MD5\":\"\",\"format\":"
       "\"vkzprt\"}"},
      {"VKZ part file that is a FIFO", nullptr, none, 1, kContext, files.part, files.metadata, fifo,
       "no-such-marker", S_OK, kAll, "\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!",
       "OBJ",
       "{\"filename\":\"fifo.QORPart\",\"streamCorelationId\":\"\",\"MD5\":\"\",\"format\":"
       "\"vkzprt\"}"},
      {"no access to the common space", kImport,
       Answer::Text(200,
                    "{\"error_description\":\"User does not have access to 'Common Space'.\"}"),
       1, kContext, files.part, files.metadata, files.vkz, "no-such-marker", E_UNEXPECTED, kAll, "",
       "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Removes the replacement of the case before and starts the counters again, since one platform
    // serves all cases.
    platform.Reset();
    if (c.path) platform.Replace(c.path, c.answer, c.occurrence);
    QORScopedEnv context("QOR_SECURITY_CONTEXT", c.context);
    QORScopedEnv fail("FAIL_FINGERPRINT", c.failFingerprint);
    // The server keeps the requests of earlier cases, so those of this case start at this index.
    size_t before = platform.server.Requests().size();
    QORTyxHelper helper;
    QORUnicodeString objectId("old");
    QORCaptureStdout capture;
    HRESULT hr = helper.ImportIntoDuvra("ORV-1", "D", "T", c.part, files.hvl, files.step, c.vkz,
                                        c.metadata, objectId);
    EXPECT_EQ(c.printed, capture.Take());
    EXPECT_HR(c.hr, hr);
    EXPECT_EQ(c.sent, platform.Paths(before));
    EXPECT_EQ(c.objectId, objectId.ToUTF8());
    // Every fingerprint started was awaited, also after a failing step.
    EXPECT_TRUE(NoChildProcessLeft());
    // An empty text means that the case makes no demand on the request. The import request is the
    // last one sent, so it is found at the back of the record.
    if (*c.importHolds) {
      std::vector<QORRecordedRequest> all = platform.server.Requests();
      ASSERT_FALSE(all.empty());
      EXPECT_NE(std::string::npos, all.back().body.find(c.importHolds)) << all.back().body;
    }
  }
}

// What the fingerprints leave in the user's folder when each file's turn
// comes in order after both uploads and the time stamp, the first failure
// of the part's, the visualization's or the STEP file's stopping the rest:
// each output file deleted, then CertUtil run into it.
void FingerprintInTurn(const std::vector<std::string>& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    std::string output = files[i] + "_out";
    // A folder under this name is not removed by unlink, so the run below then fails to write its
    // output; the blocked rows rely on this.
    unlink(output.c_str());
    // Starts as a failure, so a run that never sets the status is not taken for a success.
    int status = -1;
    HRESULT hr =
        QORRunProcess(QORHelperDir() + "/CertUtil", {"-hashfile", files[i], "MD5"}, output, status);
    bool digest = SUCCEEDED(hr) && status == 0;
    // Indexes 0 to 2 are the part, visualization and STEP files, whose failure ends the sequence.
    // Index 3 is the VKZ file, which may fail without any effect on the result.
    if (!digest && i < 3) return;
  }
}

// Each step of the web import that can fail, against the real service, with
// stale NAME_out files planted beside the files: the folder holds afterwards
// what the fingerprints in their turns leave, file by file, byte for byte and
// mode for mode; before both uploads and the time stamp, nothing changes.
// The runs started while the uploads travel leave nothing behind either.
TEST(QORTyxWebImport, EachFailingStepLeavesTheFolderAsTheFingerprintsInTheirTurnsDo) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  // A row names the files it changes, in this order, and the rest keep their defaults: {P, H,
  // "missing.stp"} replaces the STEP name and leaves the metadata name. A name that starts with
  // "missing" is not created on disk.
  struct Names {
    std::string part = "bolt.QORPart", hvl = "bolt.hvl", step = "bolt.stp",
                metadata = "bolt_timestamp.csv";
  };
  struct Row {
    const char* label;
    HRESULT hr;
    bool fingerprinted;                // the fingerprints' turns come
    std::vector<std::string> options;  // of the service
    std::string blocked = "";          // an output file made a folder, so that its turn fails
    Names names = {};
    bool noContext = false;
  };
  const std::string P = "bolt.QORPart", H = "bolt.hvl", S = "bolt.stp";
  // In the last three rows the names overlap. A visualization file called bolt.QORPart_out is
  // deleted and rewritten by the part's turn before its own turn comes. A part file called
  // bolt.hvl_out has its turn first and is then replaced by the visualization's output. A STEP
  // path of ./bolt.QORPart shares its output file with the part. Running the early fingerprints
  // straight into the user's folder would disturb these results.
  const Row kRows[] = {
      {"security context", E_FAIL, false, {}, "", {}, true},
      {"CSRF token", E_FAIL, false, {"--answer", "/resources/v1/application/CSRF/,200,{}"}},
      {"check-in ticket", E_FAIL, false, {"--answer", "/resources/xcadwq/checkinticket/v1,200,{}"}},
      {"authoring upload", E_FAIL, false, {"--answer", "/fcs/checkin,200, "}},
      {"derived-output upload", kNotFound, false, {}, "", {P, H, "missing.stp"}},
      {"import stamp", kNotFound, false, {}, "", {P, H, S, "missing.csv"}},
      {"part fingerprint", E_FAIL, true, {}, "bolt.QORPart_out"},
      {"visualization fingerprint", E_FAIL, true, {}, "bolt.hvl_out"},
      {"STEP fingerprint", E_FAIL, true, {}, "bolt.stp_out"},
      // Not examined: the import request carries an empty digest, which the
      // service refuses.
      {"VKZ fingerprint", E_FAIL, true, {}, "bolt.vkzprt_out"},
      {"import request", E_UNEXPECTED, true, {"--deny-common-space"}},
      {"no failure", S_OK, true, {}},
      // Where the fingerprints meet, each turn sees what the earlier ones left.
      {"visualization named as the part's output", E_FAIL, true, {}, "", {P, P + "_out"}},
      {"part file named as the visualization's output", S_OK, true, {}, "", {H + "_out"}},
      {"STEP file that is the part file under another name", S_OK, true, {}, "", {P, H, "./" + P}},
  };
  // One folder holds the user's files; the other becomes TMPDIR during the import, so leftovers of
  // the early runs can be looked for apart from the expected outputs.
  QORTempDir user, tmp;
  QORScopedEnv launcher("WendraUrl", service.Url().c_str());
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.label);
    // The service takes its faults from its options, so each row needs a restart with its own.
    ASSERT_TRUE(service.Restart(r.options)) << service.Error();
    // Discovery is done once per process: each row's service is named here.
    QORTyxHelper::_usTelmorURL = service.Url().c_str();
    QORScopedEnv context("QOR_SECURITY_CONTEXT", r.noContext ? nullptr : kContext);
    // The row's index names the folder, so no row sees the files of another.
    const std::string folder = user.path() + "/" + std::to_string(&r - kRows);
    // The order matters: FingerprintInTurn goes by index, and ImportIntoDuvra gets the files in
    // the same order.
    const std::vector<std::string> files = {folder + "/" + r.names.part, folder + "/" + r.names.hvl,
                                            folder + "/" + r.names.step, folder + "/bolt.vkzprt"};
    const std::string metadata = folder + "/" + r.names.metadata;
    // Stale outputs of every file first, then the files themselves, which
    // may take the place of an output.
    auto plant = [&] {
      // This runs twice for each row, so whatever the first round left has to go before the files
      // are laid out again.
      std::filesystem::remove_all(folder);
      mkdir(folder.c_str(), 0755);
      for (const std::string& file : files) {
        std::string stale = file + "_out";
        // The mode is set to 0600 because the snapshots compare modes as well: a stale file that
        // was kept can then differ from one made anew in mode and not just in content.
        int fd = open(stale.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed ASSERT returns from this lambda only; the row itself goes on.
        ASSERT_LT(0, write(fd, stale.data(), stale.size()));
        close(fd);
      }
      for (const std::string& file : files)
        if (file.find("/missing") == std::string::npos)
          user.Write(file.substr(user.path().size() + 1), "bytes of " + file);
      if (metadata.find("/missing") == std::string::npos)
        user.Write(metadata.substr(user.path().size() + 1),
                   "part,stamp\nbolt,2026-12-03T10:15:00Z\n");
      if (!r.blocked.empty()) {
        std::string blocked = folder + "/" + r.blocked;
        // The stale output planted above already has this name, and mkdir would fail while it
        // exists.
        unlink(blocked.c_str());
        mkdir(blocked.c_str(), 0755);
      }
    };
    // The same folder is laid out twice: first for the reference sequence, whose result is kept as
    // a snapshot, then for the real import. The file contents include their own paths, so a second
    // folder would give different bytes and digests.
    plant();
    // For rows that fail before the fingerprints' turns, the expected state is the planted folder
    // itself, stale outputs included.
    if (r.fingerprinted) FingerprintInTurn(files);
    const std::map<std::string, std::string> expected = QORFolderSnapshot(folder);
    plant();

    QORTyxHelper helper;
    QORUnicodeString objectId("old");
    QORCaptureStdout quiet;
    HRESULT hr;
    {
      // TMPDIR points to the second folder just for the import and is put back before the checks.
      QORScopedEnv temporary("TMPDIR", tmp.path().c_str());
      hr = helper.ImportIntoDuvra("ORV-FOLDER-" + std::to_string(&r - kRows), "D", "T", files[0],
                                  files[1], files[2], files[3], metadata, objectId);
    }
    quiet.Take();
    EXPECT_HR(r.hr, hr);
    EXPECT_EQ(expected, QORFolderSnapshot(folder));
    EXPECT_TRUE(QORFolderSnapshot(tmp.path()).empty()) << "the early runs' outputs are gone";
  }
}

TEST(QORTyxWebImport, ImportRequestCarriesWhatTheStepsGave) {
  ScriptedPlatform platform;
  PartFiles files;
  QORScopedEnv launcher("WendraUrl", platform.server.Url().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  // A file with a heading and no data line is read without failure and gives no stamp, so the
  // request below carries an empty "importstamp".
  std::string noStamp = files.dir.Write("heading_only.csv", "part,stamp\n");
  QORTyxHelper helper;
  QORUnicodeString objectId;
  QORCaptureStdout capture;
  // No VKZ part file and no time stamp: the import still goes through.
  EXPECT_HR(S_OK, helper.ImportIntoDuvra("ORV-1", "Desc", "Title", files.part, files.hvl,
                                         files.step, "", noStamp, objectId));
  EXPECT_EQ("", capture.Take()) << "an empty VKZ path is not read";
  EXPECT_EQ("OBJ", objectId.ToUTF8());
  std::vector<QORRecordedRequest> requests = platform.server.Requests();
  // The six are the environment list, the token, the tickets, two check-ins and the import.
  // Indexes 3 and 4 below are therefore the uploads and 5 is the import request.
  ASSERT_EQ(6u, requests.size());
  // The ticket stands on a line of its own in the upload's body: CT for the authoring files and DT
  // for the derived output.
  EXPECT_NE(std::string::npos, requests[3].body.find("\r\nCT\r\n"));
  EXPECT_NE(std::string::npos, requests[4].body.find("\r\nDT\r\n"));
  // Without a VKZ path the second upload must not contain a second file part.
  EXPECT_EQ(std::string::npos, requests[4].body.find("file_2"));
  // The server answered "receipt 1" and "receipt 2". The authoring receipt goes out without its
  // blank, the derived-output receipt with it.
  EXPECT_EQ(
      "{\"importsource\":\"Orvane\",\"receiptAuth\":\"receipt1\",\"receiptDO\":\"receipt 2\","
      "\"items\":[{\"attributes\":{\"type\":\"Component\",\"title\":\"Title\","
      "\"description\":\"Desc\",\"importid\":\"ORV-1\",\"importstamp\":\"\","
      "\"AuthoringFile\":{\"filename\":\"bolt.QORPart\",\"streamCorelationId\":\"\","
      "\"MD5\":\"f4c9385f1902f7334b00b9b4ecd164de\"},"
      "\"VisualizationFile\":{\"filename\":\"bolt.hvl\",\"streamCorelationId\":\"\","
      "\"MD5\":\"64607d49081f6c1410dae213683208d9\"},"
      "\"DerivedOutput\":[{\"filename\":\"bolt.stp\",\"streamCorelationId\":\"\","
      "\"MD5\":\"f1c8fcfee7d449afcc12a92bd7360b17\",\"format\":\"STEP\"}]}}]}",
      requests[5].body);
}

TEST(QORTyxWebImport, SecondImportDiscoversOnceAndFetchesAFreshTokenAndTickets) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  PartFiles files;
  QORScopedEnv launcher("WendraUrl", service.Url().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  for (const char* id : {"ORV-A", "ORV-B"}) {
    SCOPED_TRACE(id);
    // A new helper for each import, so the single discovery expected below cannot be owed to state
    // inside the object.
    QORTyxHelper helper;
    QORUnicodeString objectId;
    EXPECT_HR(S_OK, helper.ImportIntoDuvra(id, "D", "T", files.part, files.hvl, files.step,
                                           files.vkz, files.metadata, objectId));
    EXPECT_FALSE(objectId.IsEmpty());
  }
  std::string log = service.Log();
  auto count = [&log](const std::string& what) {
    size_t n = 0;
    // Searching on from one past the last hit finds each occurrence. The texts counted below end
    // with a blank, so a longer path with the same start is not counted.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1u, count("GET /environment/list "));
  EXPECT_EQ(2u, count("GET /resources/v1/application/CSRF/ "));
  EXPECT_EQ(2u, count("POST /resources/xcadwq/checkinticket/v1 "));
  // Two uploads for each of the two imports.
  EXPECT_EQ(4u, count("POST /fcs/checkin "));
}

TEST(QORTyxWebImport, ImportsIntoTheStorageServiceAndFindsThePartAgain) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  PartFiles files;
  QORScopedEnv launcher("WendraUrl", service.Url().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  struct Case {
    const char* label;
    const char* importId;
    const char* title;
    std::string vkz;
  };
  // An identifier with "&", "=" and blanks reaches the service unchanged.
  const Case kCases[] = {
      {"with VKZ", "ORV-BOLT-1", "Hexagon head bolt M8x30", files.vkz},
      {"identifier that looks like a query", "ORV A&importsource=X=1 %", "Bolt", files.vkz},
      {"non-ASCII title, no VKZ", "ORV-\xc3\xa4",
       "Sechskantschraube \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORTyxHelper helper;
    QORUnicodeString objectId;
    QORCaptureStdout quiet;
    // Stops the test on failure, because the search below needs an object that was really stored.
    ASSERT_HR(S_OK, helper.ImportIntoDuvra(c.importId, "desc", c.title, files.part, files.hvl,
                                           files.step, c.vkz, files.metadata, objectId));
    quiet.Take();
    QORUnicodeString answer;
    // Searches by the import identifier and not by the object id, so the answer has to lead back
    // to the id that the import returned.
    EXPECT_HR(S_OK, helper.FindDuvraObject(c.importId, answer));
    std::string text = answer.ToUTF8();
    EXPECT_NE(std::string::npos, text.find("\"id\":\"" + objectId.ToUTF8() + "\"")) << text;
    EXPECT_NE(std::string::npos, text.find(std::string("\"title\":\"") + c.title + "\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"importstamp\":\"2026-12-01T08:00:00Z\"")) << text;
    // Both sides are truth values: "vkzprt" must be missing from the answer exactly when no VKZ
    // path was given.
    EXPECT_EQ(c.vkz.empty(), text.find("vkzprt") == std::string::npos) << text;
  }
}

TEST(QORTyxWebImport, FileNamesWithQuotesLineBreaksAndBackslashesImportAsTheirOwn) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORScopedEnv launcher("WendraUrl", service.Url().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  QORTempDir dir;
  // The quote and the backslash need escaping in JSON, and a quote or line break could also end a
  // name early in the header of an upload part. Each name must come back from the store unchanged.
  const std::string part = "bolt \"M8\".QORPart", hvl = "two\r\nlines.hvl",
                    step = "back\\slash.stp", vkz = "v\"k\nz.vkzprt";
  QORTyxHelper helper;
  QORUnicodeString objectId;
  QORCaptureStdout quiet;
  ASSERT_HR(S_OK, helper.ImportIntoDuvra(
                      "ORV-NAMES", "D", "T", dir.Write(part, "part"), dir.Write(hvl, "hvl"),
                      dir.Write(step, "ISO-10303-21;"), dir.Write(vkz, "vkz"),
                      dir.Write("stamp.csv", "part,stamp\nbolt,2026-12-02T09:30:00Z\n"), objectId));
  EXPECT_EQ("", quiet.Take());

  std::unique_ptr<QORPLMStore> store;
  // Opens the service's own database, so the names are compared as stored and not as some answer
  // prints them. The store is declared before the statements and so outlives them.
  ASSERT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
  QORPLMStore::Statement names(*store,
                               "SELECT filename FROM plm_object_files WHERE physical_id = ?1 "
                               "ORDER BY role, position");
  names.Bind(1, objectId.ToUTF8());
  std::vector<std::string> stored;
  while (names.Step() == S_OK) stored.push_back(names.ColumnText(0));
  // The order is that of the query, by role and position, and not that of the uploads: the
  // visualization file comes last although it was uploaded with the part.
  EXPECT_EQ((std::vector<std::string>{part, step, vkz, hvl}), stored);
  // Nothing was left behind unused: both receipts went into the object, and
  // each received file is one of its files.
  QORPLMStore::Statement unused(*store,
                                "SELECT (SELECT COUNT(*) FROM checkin_receipts WHERE used_by IS "
                                "NULL), (SELECT COUNT(*) FROM plm_object_files)");
  ASSERT_HR(S_OK, unused.Step());
  // Column 0 counts receipts that no object has used, and column 1 the file rows of all objects;
  // this import is the only one in the store.
  EXPECT_EQ(0, unused.ColumnInt(0));
  EXPECT_EQ(4, unused.ColumnInt(1));
  size_t received = 0;
  for (const auto& entry : std::filesystem::directory_iterator(service.FilesDir())) {
    (void)entry;
    ++received;
  }
  // Four files on disk for four rows: no upload was stored twice or left without an object.
  EXPECT_EQ(4u, received);
}

TEST(QORTyxWebImport, ServiceWithoutCommonSpaceAccessGivesUnexpected) {
  QORStorageServiceFixture service({"--deny-common-space"});
  ASSERT_TRUE(service.Started()) << service.Error();
  PartFiles files;
  QORScopedEnv launcher("WendraUrl", service.Url().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  QORTyxHelper helper;
  QORUnicodeString objectId("old");
  // Here the real service refuses, not a scripted answer, and the refusal must still come out as
  // E_UNEXPECTED and not as a general failure.
  EXPECT_HR(E_UNEXPECTED, helper.ImportIntoDuvra("ORV-1", "D", "T", files.part, files.hvl,
                                                 files.step, files.vkz, files.metadata, objectId));
  EXPECT_EQ("old", objectId.ToUTF8());
}

TEST(QORTyxWebImport, FindBeforeAnyImportDiscoversFirst) {
  QORStorageServiceFixture service;
  ASSERT_TRUE(service.Started()) << service.Error();
  QORScopedEnv launcher("WendraUrl", service.Url().c_str());
  QORScopedEnv context("QOR_SECURITY_CONTEXT", kContext);
  QORTyxHelper helper;
  QORUnicodeString answer;
  HRESULT hr = helper.FindDuvraObject("never-imported", answer);
  // Finding no object is not an error: the call succeeds and the service's answer is passed on, so
  // the text is not empty.
  EXPECT_HR(S_OK, hr);
  EXPECT_FALSE(answer.IsEmpty());
  // Position 0 means that the log begins with this request, so discovery came before the search
  // itself.
  EXPECT_EQ(0u, service.Log().find("GET /environment/list "));
}

}  // namespace
