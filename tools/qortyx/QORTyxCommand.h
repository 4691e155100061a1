// The command line's commands. Each command file registers itself with
// QORTYX_COMMAND; main() dispatches to it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "QORTypes.h"

struct QORTyxCommandArgs {
  std::vector<std::string> args;  // what follows the command's name
};

// Thrown (caught in main) for a usage error: the message goes to standard
// error and the exit status is 2.
struct QORTyxUsageError {
  std::string message;
};

typedef HRESULT (*QORTyxCommandFunction)(const QORTyxCommandArgs& args);

struct QORTyxCommandInfo {
  const char* name;
  const char* synopsis;  // the arguments, as in the usage line
  const char* help;      // what the command does and prints
  QORTyxCommandFunction run;
};

// Registers a command (from a static initialiser).
bool QORTyxRegisterCommand(const QORTyxCommandInfo& info);

#define QORTYX_COMMAND(var, name, synopsis, help, fn) \
  static const bool var = QORTyxRegisterCommand(QORTyxCommandInfo{name, synopsis, help, fn})

// Prints "key: value" on standard output.
void QORTyxPrintValue(const char* key, const std::string& value);

// Gives the value of "--name VALUE" from args (removing both), or "" when
// absent; "required" makes an absent option a usage error.
std::string QORTyxTakeOption(std::vector<std::string>& args, const char* name, bool required);
