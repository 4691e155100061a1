// qortyx import-web --list: a catalogue of parts in one command, several at
// once, never twice, resumable after a kill; bad lists are told with their
// lines before anything is sent.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QORStorageServiceFixture.h"
#include "QORTestSupport.h"
#include "process/QORProcess.h"
#include "store/QORPLMStore.h"

namespace {

// Runs qortyx import-web --list against a storage service of the test's own, then checks the lines
// printed, the exit status and what the service's store holds. Catalogue writes small part files
// and the CSV list that names them; the fixture starts the service, builds the command line with
// Args and counts the stored objects with Stored. The kill test starts its run by hand so that it
// can read along and stop it midway, and the terminal test does so to supply a terminal. Both
// close their copy of the writing end after the start, since their reads end only when no writer
// is left.
const char kHeading[] =
    "import id,title,description,part file,visualization file,STEP file,VKZ part file,metadata "
    "file\n";

// A folder of small parts and the list that names them.
struct Catalogue {
  // The paths in the rows are relative to the folder of the list, not to the folder the test runs
  // in.
  explicit Catalogue(int count) {
    std::string list = kHeading;
    for (int i = 1; i <= count; ++i) {
      std::string n = std::to_string(i);
      dir.Write("parts/hinge" + n + ".QORPart", "hinge " + n + "\n");
      dir.Write("parts/hinge" + n + ".hvl", "view " + n);
      dir.Write("parts/hinge" + n + ".stp", "ISO-10303-21; " + n);
      dir.Write("parts/hinge" + n + "_stamp.csv", "part,stamp\nhinge,2026-09-" + n + "\n");
      // Even numbers get a VKZ part file and odd ones leave the column empty, so a run covers
      // parts with and without it.
      std::string vkz = i % 2 ? "" : "parts/hinge" + n + ".vkzprt";
      if (!vkz.empty()) dir.Write(vkz, "vkz " + n);
      ids.push_back("ORV-HINGE-" + n);
      // The title is quoted for its comma and the description holds doubled quotes. For part 3 the
      // fields read Hinge 3, zinc and Leaf "3".
      list += ids.back() + ",\"Hinge " + n + ", zinc\",\"Leaf \"\"" + n + "\"\"\",parts/hinge" + n +
              ".QORPart,parts/hinge" + n + ".hvl,parts/hinge" + n + ".stp," + vkz + ",parts/hinge" +
              n + "_stamp.csv\n";
    }
    path = dir.Write("catalogue.csv", list);
  }
  // The files go with this folder, so a Catalogue has to outlive the runs that read its list.
  QORTempDir dir;
  std::string path;
  std::vector<std::string> ids;
};

class QortyxImportList : public ::testing::Test {
 protected:
  // A constructor cannot hold a fatal assertion, so a service that did not start is only noted
  // here and the test still runs.
  QortyxImportList() { EXPECT_TRUE(service.Started()) << service.Error(); }
  // The program comes first, so callers can split args[0] from the rest. What is in "more" follows
  // the list and so belongs to import-web; a global option has to be put in before the command.
  std::vector<std::string> Args(const std::string& list, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        QORBinaryDir() + "/qortyx", "-Url", service.Url(), "import-web", "--list", list};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // import_id -> how many objects the service's store holds for it.
  std::map<std::string, int> Stored() {
    std::map<std::string, int> stored;
    std::unique_ptr<QORPLMStore> store;
    EXPECT_HR(S_OK, QORPLMStore::Open(service.StorePath(), store));
    // Without a store the map stays empty, and the callers' counts then fail instead of a null
    // pointer being used.
    if (!store) return stored;
    // A part imported twice shows up as a count of 2 under its import identifier.
    QORPLMStore::Statement count(
        *store,
        "SELECT import_id, COUNT(*) FROM plm_objects WHERE origin = 'web' GROUP BY import_id");
    while (count.Step() == S_OK) stored[count.ColumnText(0)] = static_cast<int>(count.ColumnInt(1));
    // Every object has all its files: nothing is half-imported.
    QORPLMStore::Statement files(
        *store,
        "SELECT o.import_id, (SELECT COUNT(*) FROM plm_object_files f WHERE f.physical_id = "
        "o.physical_id) FROM plm_objects o WHERE o.origin = 'web'");
    while (files.Step() == S_OK) EXPECT_LE(3, files.ColumnInt(1)) << files.ColumnText(0);
    return stored;
  }
  QORStorageServiceFixture service;
  QORScopedEnv context{"QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space"};
  QORScopedEnv launcher{"WendraUrl", nullptr};
  // The workers' private folders go under a folder of the test's own: a run
  // killed with -9 leaves its workers' folders there, removed with it.
  QORTempDir scratch;
  QORScopedEnv tmpdir{"TMPDIR", scratch.path().c_str()};
};

// The lines keep the order of the output, on which the failure test relies when it picks one by
// its index.
std::vector<std::string> LinesStarting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.compare(0, prefix.size(), prefix) == 0) lines.push_back(l);
  return lines;
}

// The pids of the list workers that still talk to "url".
std::vector<pid_t> Workers(const std::string& url) {
  // The URL is that of the test's own service, which keeps workers of other runs out of the
  // result.
  return QORProcessesWithArguments({url, "--worker"});
}

// Waits, on the process's end itself, until "pid" has ended; false when it
// has not within 30 s. A worker outliving its command is the fault under
// test: the bound leaves room for a loaded machine.
bool Ended(pid_t pid) {
  // The workers are children of the command, not of the test, so waitpid cannot wait for them. A
  // pidfd can be had for any process and becomes readable when that process ends.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  struct pollfd p = {fd, POLLIN, 0};
  // poll returns 0 when the time is up, which makes the result false.
  bool ended = poll(&p, 1, 30000) == 1;
  close(fd);
  return ended;
}

TEST_F(QortyxImportList, KilledInTheMiddleThenRunAgainImportsEachPartOnce) {
  // Forty parts leave plenty to do after the tenth, so the kill falls in the middle of the run.
  Catalogue catalogue(40);
  // The first run, read as it goes and killed once ten parts are in.
  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the programs started, so that no stray copy
  // of the writing end holds the pipe open.
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  std::vector<std::string> args = Args(catalogue.path, {"--jobs", "4"});
  QORProcessOptions options;
  options.stdoutFd = out[1];
  QORProcess run;
  ASSERT_HR(S_OK, QORStartProcess(args[0], {args.begin() + 1, args.end()}, options, run));
  pid_t pid = run.pid;
  // Were this end kept open, read would never see the end of the output, and a command that
  // stopped early would hang the loop below.
  close(out[1]);
  std::string seen;
  std::set<std::string> importedFirst;
  char chunk[4096];
  while (importedFirst.size() < 10) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<size_t>(n));
    for (const std::string& l : LinesStarting(seen, "imported: "))
      if (importedFirst.size() < 10) importedFirst.insert(l.substr(10, l.find(' ', 10) - 10));
  }
  // The workers are looked up before the kill, while they still run and can be found by their
  // arguments.
  std::vector<pid_t> workers = Workers(service.Url());
  // SIGKILL cannot be caught, so the command has no chance to stop its workers; they have to end
  // without being told.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  // The check waits until the child is reaped and the pipe closed, so a failure here leaves
  // neither behind.
  ASSERT_EQ(10u, importedFirst.size()) << seen;
  for (pid_t w : workers) EXPECT_TRUE(Ended(w)) << "worker " << w << " outlived the command";

  // The second run imports what is left and skips what is in.
  QORProgramResult again = QORRunProgram(Args(catalogue.path, {"--jobs", "4"}));
  EXPECT_EQ(0, again.exitStatus) << again.out << again.err;
  std::set<std::string> skipped;
  for (const std::string& l : LinesStarting(again.out, "skipped: ")) {
    EXPECT_TRUE(std::regex_match(l, std::regex("skipped: ORV-HINGE-[0-9]+ [0-9A-F]{32} already in "
                                               "the store")))
        << l;
    skipped.insert(l.substr(9, l.find(' ', 9) - 9));
  }
  // A part told as imported must already have been in the store, or the kill could have lost it
  // after the message.
  for (const std::string& id : importedFirst) EXPECT_EQ(1u, skipped.count(id)) << id;
  // The split between the two counts is not fixed: parts may still finish between the tenth line
  // and the kill. With 12 in the store by then, the second run would import 28 and skip 12; only
  // the sum of 40 is certain.
  size_t importedAgain = LinesStarting(again.out, "imported: ").size();
  EXPECT_EQ(40u, importedAgain + skipped.size()) << again.out;
  EXPECT_NE(std::string::npos,
            again.out.find("summary: 40 parts: " + std::to_string(importedAgain) + " imported, " +
                           std::to_string(skipped.size()) + " skipped, 0 failed\n"))
      << again.out;
  const std::string last = "result: 0x00000000\n";
  // The min keeps the start from wrapping below zero when the output is shorter than the last line
  // expected.
  EXPECT_EQ(last, again.out.substr(again.out.size() - std::min(last.size(), again.out.size())));

  std::map<std::string, int> stored = Stored();
  // The size is checked before the loop because stored[id] adds an entry of 0 for an identifier
  // that is missing.
  EXPECT_EQ(40u, stored.size());
  for (const std::string& id : catalogue.ids) EXPECT_EQ(1, stored[id]) << id;
}

TEST_F(QortyxImportList, PartsThatShareAFileAreEachImported) {
  // Variants of one part: the same part, visualization and STEP files, some
  // named through another path to the same folder. The fingerprint of a file
  // is written beside it, so two of these imported at once would meet in
  // its output file.
  QORTempDir dir;
  dir.Write("shared/hinge.QORPart", "hinge\n");
  dir.Write("shared/hinge.hvl", "view");
  dir.Write("shared/hinge.stp", "ISO-10303-21;");
  dir.Write("shared/hinge_stamp.csv", "part,stamp\nhinge,2026-10-02\n");
  std::string list = kHeading;
  std::vector<std::string> ids;
  // Eight rows and eight jobs let all the variants run at once. Odd rows say "shared/" and even
  // ones "shared/../shared/", so comparing the paths as text would not show that the files are the
  // same.
  for (int i = 1; i <= 8; ++i) {
    std::string folder = i % 2 ? "shared/" : "shared/../shared/";
    ids.push_back("ORV-HINGE-V" + std::to_string(i));
    list += ids.back() + ",Hinge variant,Leaf," + folder + "hinge.QORPart," + folder +
            "hinge.hvl,shared/hinge.stp,,shared/hinge_stamp.csv\n";
  }
  QORProgramResult r = QORRunProgram(Args(dir.Write("variants.csv", list), {"--jobs", "8"}));
  EXPECT_EQ(0, r.exitStatus) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("summary: 8 parts: 8 imported, 0 skipped, 0 failed\n"))
      << r.out;
  std::map<std::string, int> stored = Stored();
  for (const std::string& id : ids) EXPECT_EQ(1, stored[id]) << id;
}

TEST_F(QortyxImportList, BadListsAreToldWithTheirLinesAndNothingIsSent) {
  QORTempDir dir;
  std::string part = dir.Write("p/latch.QORPart", "latch"), hvl = dir.Write("p/latch.hvl", "v");
  std::string step = dir.Write("p/latch.stp", "s"), meta = dir.Write("p/latch.csv", "h\nl,1\n");
  // The byte E4 followed by "t" is not valid UTF-8. The file is made so that its case fails for
  // the name and not because the file is missing.
  dir.Write("p/l\xE4tch.csv", "h\nl,1\n");
  std::string row = ",Latch,L1,p/latch.QORPart,p/latch.hvl,p/latch.stp,,p/latch.csv\n";
  const struct {
    const char* label;
    std::string list;
    std::vector<std::string> problems;  // after "qortyx: LIST:"
  } kCases[] = {
      {"a missing column",
       kHeading + ("ORV-L1" + row) + "ORV-L2,Latch,L1,p/latch.QORPart\n",
       {"3: 4 columns, 8 expected: import identifier, title, description, part file, "
        "visualization file, STEP file, VKZ part file, metadata file"}},
      {"a file that is not there",
       kHeading +
           std::string("ORV-L1,Latch,L1,p/latch.QORPart,p/gone.hvl,p/latch.stp,,p/latch.csv\n"),
       {"2: the visualization file p/gone.hvl cannot be read: No such file or directory"}},
      {"an identifier listed twice, across a quoted line break",
       kHeading + ("ORV-L1" + row) + "\"ORV-L3\",\"two\nlines\",L,p/latch.QORPart,p/latch.hvl," +
           "p/latch.stp,,p/latch.csv\n" + ("ORV-L1" + row),
       {"5: ORV-L1 is listed already on line 2"}},
      {"an empty identifier and a folder for a file",
       kHeading + std::string(",Latch,L1,p/latch.QORPart,p,p/latch.stp,,p/latch.csv\n"),
       {"2: the import identifier is empty", "2: the visualization file p is not a file"}},
      {"not well-formed CSV",
       kHeading + ("ORV-L1" + row) + "ORV-\"L2\"" + row,
       {"3: a quote inside an unquoted field (quote the field and double the quote)"}},
      {"only a heading", kHeading, {"1: the list names no part"}},
      {"a path that is not UTF-8, of a file that is there",
       kHeading +
           std::string("ORV-L1,Latch,L1,p/latch.QORPart,p/latch.hvl,p/latch.stp,,p/l\xE4tch.csv\n"),
       {"2: the metadata file's path 'p/l\\xE4tch.csv' is not UTF-8 text: the platform takes file "
        "names, as every text, in Unicode and cannot name that one (rename the file)"}},
      {"fields longer than the service takes, after one as long as it takes",
       kHeading + ("ORV-L1," + std::string(16384, 't') + ",L1,p/latch.QORPart,p/latch.hvl," +
                   "p/latch.stp,,p/latch.csv\n") +
           "ORV-L2,Latch,\"" + std::string(1 << 20, 'd') + "\",p/latch.QORPart,p/" +
           std::string(5000, 'h') + ",p/latch.stp,,p/latch.csv\n",
       {"3: the description is 1048576 bytes long, more than the 16384 that the storage service "
        "takes",
        "3: the visualization file's path is 5002 bytes long, more than the 4095 that a path can "
        "have"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string list = dir.Write("list.csv", c.list);
    QORProgramResult r = QORRunProgram(Args(list));
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("result: 0x80070057\n", r.out);
    // Standard error is compared whole: one line per problem in the order found, then a closing
    // line with their number, in the singular for one.
    std::string expected;
    for (const std::string& p : c.problems) expected += "qortyx: " + list + ":" + p + "\n";
    expected += "qortyx: import-web failed (E_INVALIDARG): " + std::to_string(c.problems.size()) +
                (c.problems.size() == 1 ? " problem" : " problems") + " in the list " + list +
                "; nothing was imported\n";
    EXPECT_EQ(expected, r.err);
  }
  // Checked after all the lists, several of which have a good first row: a list is read to its end
  // before anything of it is sent.
  EXPECT_EQ("", service.Log()) << "no request reached the service";
  // The list named here is the one left by the last case. The clash with --title is a usage error,
  // so the status is 2 and not 1.
  QORProgramResult usage = QORRunProgram(Args(dir.File("list.csv"), {"--title", "x"}));
  EXPECT_EQ(2, usage.exitStatus);
  EXPECT_NE(std::string::npos, usage.err.find("with --list the list gives each part: --title"));
}

TEST(QortyxImportListFailures, EachFailureIsToldWithItsReasonAndTheRunFails) {
  // This test does without the fixture because its service has to be started with an option, and
  // so it sets the security context itself.
  QORStorageServiceFixture refusing({"--deny-common-space"});
  ASSERT_TRUE(refusing.Started()) << refusing.Error();
  QORScopedEnv context("QOR_SECURITY_CONTEXT", "PartCurator.Kestrel Works.Common Space");
  Catalogue catalogue(3);
  QORProgramResult r = QORRunProgram({QORBinaryDir() + "/qortyx", "-Url", refusing.Url(),
                                      "import-web", "--list", catalogue.path, "--jobs", "2"});
  EXPECT_EQ(1, r.exitStatus);
  std::vector<std::string> failed = LinesStarting(r.out, "failed: ");
  ASSERT_EQ(6u, failed.size()) << r.out << "(each as it ends, then again at the end)";
  EXPECT_TRUE(std::regex_match(
      failed[3],
      std::regex("failed: ORV-HINGE-1 line 2 \\(E_UNEXPECTED\\): POST http://.*/import/v1 "
                 "answered 403 Forbidden: User does not have access to 'Common Space'\\.")))
      << failed[3];
  EXPECT_NE(std::string::npos, r.out.find("summary: 3 parts: 0 imported, 0 skipped, 3 failed\n"));
  EXPECT_NE(std::string::npos, r.out.find("result: 0x80004005\n"));
  EXPECT_EQ(
      "qortyx: import-web failed (E_FAIL): 3 of 3 parts failed (each is told above with its "
      "reason)\n",
      r.err);
}

TEST_F(QortyxImportList, JsonGivesOneObjectAPartAndTheCounts) {
  Catalogue catalogue(5);
  std::vector<std::string> args = Args(catalogue.path, {"--jobs", "3"});
  // --json goes in right after the program's name, ahead of the command, as a global option.
  args.insert(args.begin() + 1, "--json");
  QORProgramResult r = QORRunProgram(args);
  EXPECT_EQ(0, r.exitStatus) << r.err;
  std::istringstream in(r.out);
  std::set<std::string> parts;
  nlohmann::json last;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which the next
    // check refuses along with the line's text.
    last = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(last.is_object()) << line;
    if (last.contains("import_id")) {
      EXPECT_EQ("imported", last.value("status", ""));
      EXPECT_EQ(32u, last.value("object", "").size());
      parts.insert(last.value("import_id", ""));
    }
  }
  EXPECT_EQ(5u, parts.size());
  // After the loop "last" holds the final line, which has to be the object with the counts and the
  // result.
  EXPECT_EQ(5, last.value("imported", -1)) << r.out;
  EXPECT_EQ("S_OK", last.value("result_name", ""));
}

TEST_F(QortyxImportList, OnATerminalOneProgressLine) {
  Catalogue catalogue(3);
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  std::vector<std::string> args = Args(catalogue.path);
  QORProcessOptions options;
  // Only standard error is the terminal, so the progress line has to be written there and must not
  // depend on standard output.
  options.stdoutFd = QORProcessOptions::kNullDevice;
  options.stderrFd = slave;
  QORProcess run;
  ASSERT_HR(S_OK, QORStartProcess(args[0], {args.begin() + 1, args.end()}, options, run));
  pid_t pid = run.pid;
  // The test gives up its copy so that the command's side holds the last one. When that closes,
  // read on the master fails and the loop ends.
  close(slave);
  std::string terminal;
  char chunk[4096];
  // The terminal is drained before waitpid, since a full buffer could block the command while the
  // test waited for it to end.
  for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) terminal.append(chunk, n);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The terminal turns a line feed into CR LF, hence the optional \r. The $ makes the finished
  // count the last thing shown.
  EXPECT_TRUE(std::regex_search(
      terminal, std::regex("import: 3 of 3 parts \\(3 imported, 0 skipped, 0 failed\\), [0-9.]+ MB "
                           "sent, [0-9.]+ MB/s\r?\n$")))
      << terminal;
}

}  // namespace
