// Starting a child process: the platform's process service.
// Thread safety: may be called from several threads at once, each on its own
// QORProcess.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

// A child process started by QORStartProcess, until QORWaitProcess reaps it.
struct QORProcess {
  int pid = -1;  // -1: not started, or already reaped
};

// How QORStartProcess starts a child: its standard streams, the descriptors
// handed to it, its signals, whether it dies with its caller and the limits
// on what it may use. The defaults give a child that reads nothing, writes
// to the caller's standard output and error, keeps the caller's signal mask
// and ignored signals, has no limits of its own and is killed with the
// thread that started it.
struct QORProcessOptions {
  // A standard stream of the child: a descriptor of the caller (the child
  // gets its own copy, whatever the caller's close-on-exec flag), or one of:
  static constexpr int kInherited = -1;   // the caller's own stream
  static constexpr int kNullDevice = -2;  // /dev/null
  int stdinFd = kNullDevice;
  int stdoutFd = kInherited;
  int stderrFd = kInherited;
  // When not empty, the child's standard output goes to this file instead
  // of "stdoutFd": created or emptied first, and never through a link: a
  // symbolic link, a file with another hard link, a FIFO or a device there
  // is refused and left as it is, so that nothing planted there can make
  // the child write into (or empty) another file.
  QORUnicodeString stdoutPath;

  // A further descriptor for the child: the caller's "fd" becomes the
  // child's descriptor "as".
  struct Handed {
    int fd;
    int as;
  };
  // The descriptors handed to the child, each "as" 3 or more and given once.
  // The child has these and its three standard streams, and no other
  // descriptor of the caller: whatever the caller left open, close-on-exec
  // or not, does not reach it.
  std::vector<Handed> handed;

  // Whether the child starts as a fresh program would: no signal blocked and
  // every signal at its default action. Otherwise it keeps the mask of the
  // thread that starts it and the signals the caller ignores (a handler of
  // the caller is always back at the default in the child).
  bool defaultSignals = false;
  // Whether the child is killed (SIGKILL) when the thread that started it
  // ends, and so when the caller dies in any way, so that no child outlives
  // a killed caller. Start such a child on a thread that waits for it. A
  // child that must outlive the thread, ended some other way (a closed
  // socket, a signal), sets this to false.
  bool killWithParent = true;

  // The limits below are never above the caller's own hard limits, which a
  // child cannot raise.
  //
  // The most address space the child may map, in bytes (RLIMIT_AS, soft and
  // hard); 0 leaves the caller's limit. An allocation beyond it fails in the
  // child (malloc gives null, operator new throws), which most programs
  // report and end on. It counts what the child maps, not what it touches:
  // leave room for its code and libraries.
  uint64_t memoryLimitBytes = 0;
  // The most CPU time the child may use, in seconds (RLIMIT_CPU); 0 leaves
  // the caller's limit. At the limit the child receives SIGXCPU, which ends
  // it unless it catches or ignores it; a second of CPU later it is killed
  // (SIGKILL). A bound on wall time (a child that waits rather than
  // computes) is the caller's: wait with a deadline, then kill the child.
  unsigned cpuLimitSeconds = 0;
};

// Starts "executable" with "arguments" (argv[1] onwards) directly, without a
// command interpreter: each argument reaches the child as one whole argument,
// whatever characters it holds. The child has the caller's environment, and
// its streams, descriptors, signals and limits as "options" say. The call
// returns once the child runs the executable: a child that could not be
// given what "options" ask, or could not run the executable, is reaped and
// its failure returned.
//
// Returns S_OK with "process" started, or a failure code with "process" left
// as it was: E_INVALIDARG for an empty executable, a standard stream below
// kNullDevice, or a handed descriptor that is negative, goes to a number
// below 3 or to a number already given; E_INVALIDARG also for an output
// file that is a FIFO, a device or another file that is not a regular one,
// the code of ELOOP for a symbolic link and of EMLINK for a file with other
// hard links; else the code of the errno that the start gave (EBADF for a
// descriptor that is not open; the output file may then exist, empty). The
// reason is recorded with the failure reasons. The caller's descriptors stay
// open and its own: close them once the child has its copies.
// REQUIRES: "process" is not started.
QOR_PLATFORM_EXPORT HRESULT QORStartProcess(const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            const QORProcessOptions& options, QORProcess& process);

// QORStartProcess with the default options and the child's standard output
// in the file "stdoutPath" (QORProcessOptions::stdoutPath): its standard
// input reads nothing, its standard error is the caller's, and it is killed
// with the thread that started it. Returns as the form above, and also
// E_INVALIDARG for an empty output path.
// REQUIRES: "process" is not started.
QOR_PLATFORM_EXPORT HRESULT QORStartProcess(const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            const QORUnicodeString& stdoutPath,
                                            QORProcess& process);

// Waits for the child of "process" to end and reaps it; "process" is then not
// started. "exitStatus" receives the child's exit code, or 128 + the signal
// number when a signal ended it. Returns S_OK once the child has ended
// (whatever its exit status), or E_INVALIDARG for a process that is not
// started; "exitStatus" is set on S_OK only.
QOR_PLATFORM_EXPORT HRESULT QORWaitProcess(QORProcess& process, int& exitStatus);

// The path of the program that this process runs, to start it again or to
// find what lies beside it; "" when it cannot be read.
QOR_PLATFORM_EXPORT std::string QORThisProgram();

// QORStartProcess, then QORWaitProcess: runs the child to its end.
QOR_PLATFORM_EXPORT HRESULT QORRunProcess(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const QORUnicodeString& stdoutPath, int& exitStatus);

// Gives "stdoutPath" the output that a child of "executable" wrote to the
// file "output", as if the child had been started with "stdoutPath" as its
// output: for a child whose output is wanted at "stdoutPath" only later than
// it runs. "stdoutPath" is opened as QORStartProcess opens a child's output
// file (created if missing, else emptied; a symbolic link, a file with other
// hard links, a FIFO or a device there is refused and left as it is), then
// receives the bytes of "output", which is left as it is.
// Returns S_OK; E_INVALIDARG for an empty executable or path; the codes of
// QORStartProcess for an output file that it refuses; or the code of the
// errno of a failed read of "output" (nothing is created then) or write of
// "stdoutPath" (which may then hold part of the bytes). The reason is
// recorded with the failure reasons.
QOR_PLATFORM_EXPORT HRESULT QORPlaceProcessOutput(const std::string& executable,
                                                  const QORUnicodeString& output,
                                                  const QORUnicodeString& stdoutPath);
