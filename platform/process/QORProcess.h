// Starting a child process: the platform's process service.
// Thread safety: may be called from several threads at once, each on its own
// QORProcess.
#pragma once

#include <string>
#include <vector>

#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

// A child process started by QORStartProcess, until QORWaitProcess reaps it.
struct QORProcess {
  int pid = -1;  // -1: not started, or already reaped
};

// Starts "executable" with "arguments" (argv[1] onwards) directly, without a
// command interpreter: each argument reaches the child as one whole argument,
// whatever characters it holds. The child's standard output goes to the file
// "stdoutPath", created or emptied first; its standard input reads nothing
// and its standard error is the caller's.
//
// The output file is opened here, before the child starts, and never through
// a link: a symbolic link, a file with another hard link, a FIFO or a device
// at "stdoutPath" is refused and left as it is, so that nothing planted there
// can make the child write into (or empty) another file.
//
// The child ends with its caller: it is killed (SIGKILL) when the thread that
// started it ends, and so when the calling process dies in any way, so that
// no child outlives a killed caller. Start it on a thread that waits for it.
//
// Returns S_OK with "process" started, or a failure code with "process" left
// as it was: E_INVALIDARG for an empty executable or output path, or an
// output that is a FIFO, a device or another file that is not a regular one;
// the code of ELOOP for a symbolic link and of EMLINK for a file with other
// hard links; else the code of the errno that the start gave (the output file
// may then exist, empty). The reason is recorded with the failure reasons.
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
