// Starting a child process: the platform's process service.
// Thread safety: may be called from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "QORTypes.h"
#include "QORUnicodeString.h"

// Runs "executable" with "arguments" (argv[1] onwards) directly, without a
// command interpreter: each argument reaches the child as one whole argument,
// whatever characters it holds. The child's standard output goes to the file
// "stdoutPath", created or emptied first; its standard input reads nothing
// and its standard error is the caller's. Waits for the child and reaps it.
// "exitStatus" receives the child's exit code, or 128 + the signal number
// when a signal ended it.
// Returns S_OK once the child has ended (whatever its exit status), or a
// failure code when it could not be started: E_INVALIDARG for an empty
// executable or output path, else the code of the errno that the start gave
// (the output file may then exist, empty). "exitStatus" is set on S_OK only.
QOR_PLATFORM_EXPORT HRESULT QORRunProcess(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const QORUnicodeString& stdoutPath, int& exitStatus);
