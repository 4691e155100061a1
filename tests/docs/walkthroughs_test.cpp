// The command blocks of README.md and docs/*.md, run as written, so that the
// walk-throughs cannot drift from what the programs do.
//
// A block whose lines start with "$ " is a terminal session: each "$ " line
// (with the lines it continues with a final "\") is a command, and the lines
// up to the next command are what it shows. The sessions of one file run in
// one shell, in order. Each line shown must appear in the command's output
// (standard output and error), in that order; "…" stands for any text. A
// command exits with 0 unless it shows a failure ("result: 0x8…" or
// "qortyx: … failed"). A ```bash block runs as a script of its own with
// "bash -e". Other blocks are not run.
//
// Everything runs in a copy of the source folder's samples with
// build/default pointing at this build, with a home folder of its own, in a
// process group that is killed at the end.
//
// The README's samples of what the demo prints (the block that begins with
// "demo: work folder", and the one that begins with "The store pages are
// at") are checked against tools/demo.sh run on this build, line for line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "QORTestSupport.h"

namespace {

struct Command {
  int line = 0;                    // where it starts in the file
  std::string text;                // the command, continuation lines joined by "\n"
  std::vector<std::string> shown;  // the lines shown after it
};

struct Blocks {
  std::vector<Command> session;
  std::vector<std::pair<int, std::string>> scripts;  // line, text of each bash block
};

Blocks ReadBlocks(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  Blocks blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 3, "```") != 0) continue;
    std::string language = lines[i].substr(3);
    size_t end = i + 1;
    while (end < lines.size() && lines[end].compare(0, 3, "```") != 0) ++end;
    std::vector<std::string> body(lines.begin() + i + 1, lines.begin() + end);
    bool session = !body.empty() && body[0].compare(0, 2, "$ ") == 0;
    if (session) {
      for (size_t k = 0; k < body.size(); ++k) {
        const std::string& l = body[k];
        if (l.compare(0, 2, "$ ") == 0) {
          Command c;
          c.line = static_cast<int>(i + 2 + k);
          c.text = l.substr(2);
          while (!c.text.empty() && c.text.back() == '\\' && k + 1 < body.size())
            c.text += "\n" + body[++k];
          blocks.session.push_back(c);
        } else if (!blocks.session.empty() && !l.empty()) {
          blocks.session.back().shown.push_back(l);
        }
      }
    } else if (language == "bash") {
      std::string script;
      for (const std::string& l : body) script += l + "\n";
      blocks.scripts.emplace_back(static_cast<int>(i + 1), script);
    }
    i = end;
  }
  return blocks;
}

// A clone of the source folder as the walk-throughs expect it.
struct Clone {
  Clone() {
    namespace fs = std::filesystem;
    fs::create_directories(dir.File("clone/build"));
    fs::create_directory_symlink(fs::path(QORBinaryDir()).parent_path(),
                                 dir.File("clone/build/default"));
    fs::copy(QORSourceDir() + "/samples", dir.File("clone/samples"), fs::copy_options::recursive);
    fs::create_directories(dir.File("home"));
  }
  std::string Root() const { return dir.File("clone"); }
  QORTempDir dir;
};

// Runs "script" with bash in "cwd", in a process group of its own that is
// killed once bash has ended (or after "limitMs"). Gives bash's exit status.
int RunScript(const std::string& bashArguments, const std::string& scriptPath,
              const std::string& cwd, const std::string& home, int limitMs) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("HOME", home.c_str(), 1);
    // What the walk-throughs make with mktemp goes with the test's folder.
    std::string tmp = home + "/tmp";
    if (mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) _exit(127);
    setenv("TMPDIR", tmp.c_str(), 1);
    for (const char* name : {"WendraUrl", "QOR_HOME", "QOR_PLM_STORE", "QOR_SECURITY_CONTEXT",
                             "XDG_DATA_HOME", "QOR_HTTP_TIMEOUT"})
      unsetenv(name);
    execl("/bin/bash", "bash", bashArguments.c_str(), scriptPath.c_str(), (char*)nullptr);
    _exit(127);
  }
  setpgid(pid, pid);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd p = {pidfd, POLLIN, 0};
  bool ended = pidfd >= 0 && poll(&p, 1, limitMs) == 1;
  if (!ended) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  kill(-pid, SIGKILL);  // whatever the walk-through left running
  if (pidfd >= 0) close(pidfd);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::regex Pattern(const std::string& shown) {
  std::string pattern;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown.compare(i, 3, "\xE2\x80\xA6") == 0) {  // "…"
      pattern += ".*";
      i += 2;
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(shown[i]) != std::string::npos) pattern += '\\';
    pattern += shown[i];
  }
  return std::regex(pattern);
}

bool ShowsFailure(const Command& c) {
  for (const std::string& l : c.shown)
    if (l.compare(0, 12, "result: 0x8") == 0 || std::regex_search(l, std::regex("^qortyx: .* failed")))
      return true;
  return false;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void RunFile(const std::string& name) {
  SCOPED_TRACE(name);
  Blocks blocks = ReadBlocks(QORSourceDir() + "/" + name);
  Clone clone;
  const std::string out = clone.dir.File("out");
  std::filesystem::create_directories(out);

  if (!blocks.session.empty()) {
    std::string script;
    for (size_t i = 0; i < blocks.session.size(); ++i) {
      std::string n = out + "/" + std::to_string(i);
      script += "{ " + blocks.session[i].text + "\n} > '" + n + ".out' 2>&1 < /dev/null\necho $? > '" +
                n + ".rc'\n";
    }
    std::ofstream(clone.dir.File("session.sh")) << script;
    EXPECT_EQ(0, RunScript("--norc", clone.dir.File("session.sh"), clone.Root(),
                           clone.dir.File("home"), 180000));
    for (size_t i = 0; i < blocks.session.size(); ++i) {
      const Command& c = blocks.session[i];
      SCOPED_TRACE(name + ":" + std::to_string(c.line) + ": " + c.text);
      std::string n = out + "/" + std::to_string(i);
      std::string output = QORReadFile(n + ".out");
      std::string rc = QORReadFile(n + ".rc");
      if (!ShowsFailure(c)) {
        EXPECT_EQ("0\n", rc) << output;
      }
      std::vector<std::string> actual = LinesOf(output);
      size_t at = 0;
      for (const std::string& shown : c.shown) {
        std::regex pattern = Pattern(shown);
        while (at < actual.size() && !std::regex_match(actual[at], pattern)) ++at;
        EXPECT_LT(at, actual.size()) << "not shown: " << shown << "\noutput:\n" << output;
        if (at < actual.size()) ++at;
      }
    }
  }
  for (const auto& script : blocks.scripts) {
    SCOPED_TRACE(name + ":" + std::to_string(script.first) + ": bash block");
    std::string path = clone.dir.File("block" + std::to_string(script.first) + ".sh");
    std::ofstream(path) << script.second;
    std::string log = path + ".log";
    std::ofstream(path + ".run") << "exec > '" << log << "' 2>&1\nset -e\n. '" << path << "'\n";
    EXPECT_EQ(0, RunScript("--norc", path + ".run", clone.Root(), clone.dir.File("home"), 180000))
        << QORReadFile(log);
  }
}

// The lines of the first block of "page" whose first line begins with "start".
std::vector<std::string> SampleOf(const std::string& page, const std::string& start) {
  std::ifstream in(QORSourceDir() + "/" + page);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].compare(0, 3, "```") != 0) continue;
    size_t end = i + 1;
    while (end < lines.size() && lines[end].compare(0, 3, "```") != 0) ++end;
    if (lines[i + 1].compare(0, start.size(), start) == 0)
      return std::vector<std::string>(lines.begin() + i + 1, lines.begin() + end);
    i = end;
  }
  return {};
}

struct DemoRun {
  std::vector<std::string> lines;  // its standard output
  int status = -1;                 // its exit status, -1 when it did not end by itself
  std::string work;                // its work folder, from its first line
};

// Runs tools/demo.sh on this build with "arguments", in a process group of
// its own. With "interruptAfter", it is sent SIGINT (Ctrl-C) once it has
// printed a line that begins so; then it must end.
DemoRun RunDemo(const std::vector<std::string>& arguments, const std::string& interruptAfter = "") {
  QORTempDir home;
  int out[2];
  EXPECT_EQ(0, pipe(out));
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("HOME", home.path().c_str(), 1);
    for (const char* name : {"WendraUrl", "QOR_HOME", "QOR_PLM_STORE", "QOR_SECURITY_CONTEXT",
                             "XDG_DATA_HOME", "QOR_HTTP_TIMEOUT", "QOR_HTTP_CA_BUNDLE"})
      unsetenv(name);
    std::string demo = QORSourceDir() + "/tools/demo.sh";
    std::string bin = QORBinaryDir();
    std::vector<char*> argv = {const_cast<char*>("bash"), demo.data(), bin.data()};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/bin/bash", argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(out[1]);
  DemoRun run;
  std::string pending;
  bool interrupted = false;
  char buffer[4096];
  for (;;) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 120000) != 1) break;  // no line for two minutes: it hangs
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      run.lines.push_back(pending.substr(0, nl));
      if (!interruptAfter.empty() && !interrupted &&
          run.lines.back().compare(0, interruptAfter.size(), interruptAfter) == 0) {
        kill(pid, SIGINT);
        interrupted = true;
      }
    }
  }
  close(out[0]);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd p = {pidfd, POLLIN, 0};
  bool ended = pidfd >= 0 && poll(&p, 1, 30000) == 1;
  if (!ended) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  kill(-pid, SIGKILL);
  if (pidfd >= 0) close(pidfd);
  if (ended && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  const std::string first = "demo: work folder ";
  if (!run.lines.empty() && run.lines[0].compare(0, first.size(), first) == 0)
    run.work = run.lines[0].substr(first.size());
  return run;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Each line of "sample" matches the line of "lines" at "from" onwards.
void ExpectShown(const std::vector<std::string>& sample, const std::vector<std::string>& lines,
                 size_t from) {
  for (size_t i = 0; i < sample.size(); ++i) {
    ASSERT_LT(from + i, lines.size()) << "not printed: " << sample[i] << "\nprinted:\n" << Joined(lines);
    EXPECT_TRUE(std::regex_match(lines[from + i], Pattern(sample[i])))
        << "sample: " << sample[i] << "\nprinted: " << lines[from + i];
  }
}

TEST(DemoSample, IsWhatTheDemoPrints) {
  std::vector<std::string> sample = SampleOf("README.md", "demo: work folder");
  ASSERT_FALSE(sample.empty()) << "README.md shows no output of the demo";
  DemoRun run = RunDemo({});
  EXPECT_EQ(0, run.status) << Joined(run.lines);
  EXPECT_EQ(sample.size(), run.lines.size()) << Joined(run.lines);
  ExpectShown(sample, run.lines, 0);
  ASSERT_FALSE(run.work.empty());
  EXPECT_FALSE(std::filesystem::exists(run.work)) << "the demo left its folder";
}

TEST(DemoSample, ServeIsWhatItPrintsUntilCtrlC) {
  std::vector<std::string> sample = SampleOf("README.md", "The store pages are at");
  ASSERT_FALSE(sample.empty()) << "README.md shows no output of ./run serve";
  const std::string last = sample.back().substr(0, sample.back().find(':'));
  DemoRun run = RunDemo({"--serve"}, last);
  // The steps, a blank line, the addresses; after Ctrl-C, "serve: stopped".
  auto blank = std::find(run.lines.begin(), run.lines.end(), "");
  ASSERT_NE(run.lines.end(), blank) << Joined(run.lines);
  ExpectShown(sample, run.lines, static_cast<size_t>(blank - run.lines.begin()) + 1);
  EXPECT_EQ("serve: stopped", run.lines.back());
  EXPECT_EQ(0, run.status) << Joined(run.lines);
  ASSERT_FALSE(run.work.empty());
  EXPECT_FALSE(std::filesystem::exists(run.work)) << "Ctrl-C left the demo's folder";
}

// README.md and every page of docs/.
std::vector<std::string> Pages() {
  std::vector<std::string> pages = {"README.md"};
  for (const auto& e : std::filesystem::directory_iterator(QORSourceDir() + "/docs"))
    if (e.path().extension() == ".md") pages.push_back("docs/" + e.path().filename().string());
  std::sort(pages.begin() + 1, pages.end());
  return pages;
}

class Walkthroughs : public ::testing::TestWithParam<std::string> {};

TEST_P(Walkthroughs, RunAsWritten) { RunFile(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Pages, Walkthroughs, ::testing::ValuesIn(Pages()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
