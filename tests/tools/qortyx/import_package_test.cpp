// qortyx import-package on a terminal: the import's progress as the batch
// server reports it, one line on standard error; nothing of it elsewhere.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "QORTestSupport.h"
#include "process/QORProcess.h"

namespace {

// Runs qortyx with standard error on a terminal; gives what the terminal
// showed, and standard output in "out".
std::string RunOnATerminal(const std::vector<std::string>& args, std::string& out, int& status) {
  QORTempDir dir;
  std::string outFile = dir.File("out.txt");
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "";
  QORProcessOptions options;
  options.stdoutPath = outFile;
  options.stderrFd = slave;
  QORProcess process;
  HRESULT hr = QORStartProcess(QORBinaryDir() + "/qortyx", args, options, process);
  close(slave);
  if (FAILED(hr)) {
    close(master);
    return "";
  }
  std::string terminal;
  char chunk[4096];
  for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) terminal.append(chunk, n);
  close(master);
  waitpid(process.pid, &status, 0);
  out = QORReadFile(outFile);
  return terminal;
}

TEST(QortyxImportPackage, OnATerminalTheObjectsReadAndWritten) {
  QORTempDir home;
  QORScopedEnv qorHome("QOR_HOME", home.path().c_str());
  QORScopedEnv store("QOR_PLM_STORE", nullptr);
  std::string manifest = QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml";
  std::string out;
  int status = -1;
  std::string terminal = RunOnATerminal({"import-package", manifest}, out, status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << terminal;
  // The sample package holds 10 objects: the last report has them all
  // written, and the line ends before anything else is shown.
  EXPECT_TRUE(std::regex_search(terminal,
                                std::regex("\r\033\\[Kpackage: 10 objects read, 10 written\r?\n$")))
      << terminal;
  EXPECT_EQ(std::string::npos, out.find("package:")) << "progress stays on standard error";
  // Without a terminal there is no progress line.
  QORProgramResult plain = QORRunQortyx({"import-package", manifest});
  EXPECT_EQ(0, plain.exitStatus);
  EXPECT_EQ("", plain.err);
}

}  // namespace
