// The command line's commands. Each command file registers itself with
// QORTYX_COMMAND; main() dispatches to it, prints the result line and, when
// the command failed, the reason on standard error.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "system/QORTypes.h"

struct QORTyxCommandArgs {
  std::vector<std::string> args;  // what follows the command's name
};

// Thrown (caught in main) for a usage error: the message goes to standard
// error and the exit status is 2.
struct QORTyxUsageError {
  std::string message;
};

// Runs a command; its result becomes the result line.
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

// ---- Options ----------------------------------------------------------------

// Gives the value of "--name VALUE" or "--name=VALUE" from args (removing
// it), or "" when absent; "required" makes an absent option a usage error.
// The name is remembered for the suggestions of QORTyxRejectExtra.
std::string QORTyxTakeOption(std::vector<std::string>& args, const char* name, bool required);
// A usage error for the first of "args" when there is one: an unknown
// option gets the closest known one as a suggestion.
void QORTyxRejectExtra(const std::vector<std::string>& args);
// A usage error for the first word of "args" that begins with "--": the
// commands that take positional arguments take no option but their own.
void QORTyxRejectOptions(const std::vector<std::string>& args);
// The candidate closest to "word" (a few edits away, or "word" a prefix of
// it), or "" when none is close.
std::string QORTyxClosest(const std::string& word, const std::vector<std::string>& candidates);

// ---- Output -----------------------------------------------------------------

// Prints "key: value" on standard output; with --json, keeps it for the
// JSON object (the keys of QORTyxArrayKeys as arrays, the others as
// strings).
void QORTyxPrintValue(const char* key, const std::string& value);
// Declares keys that the running command prints as lists: with --json they
// are arrays even when printed once ("plmid", "opened" and "loaded" are).
void QORTyxArrayKeys(std::initializer_list<const char*> keys);
// Whether --json was given.
bool QORTyxJsonOutput();

// The reason main gives when the command fails: by default the library's
// reason for the latest operation. A command that returns an earlier
// operation's code keeps that operation's reason with QORTyxKeepReason()
// right after calling it; QORTyxSetReason gives the command's own words.
void QORTyxKeepReason();
void QORTyxSetReason(const std::string& reason);
// The reason kept or set, else the library's; "" when there is none.
std::string QORTyxReason();

// The name of a result code ("E_FAIL"), or its 0x%08X form when it has none.
std::string QORTyxCodeName(HRESULT hr);
