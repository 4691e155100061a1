// The command line's commands. Each command file registers itself with
// QORTYX_COMMAND; main() dispatches to it, prints the result line and, when
// the command failed, the reason on standard error.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>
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
// Whether "word" is an option that takes the next word as its value: any
// "--name" but the flags --json, --quiet, --help and --worker.
bool QORTyxTakesValue(const std::string& word);
// A usage error for the first of "args" when there is one: an unknown
// option gets the closest known one as a suggestion.
void QORTyxRejectExtra(const std::vector<std::string>& args);
// A usage error for the first word of "args" that begins with "--": the
// commands that take positional arguments take no option but their own.
void QORTyxRejectOptions(const std::vector<std::string>& args);
// The candidate closest to "word" (a few edits away, or "word" a prefix of
// it), or "" when none is close.
std::string QORTyxClosest(const std::string& word, const std::vector<std::string>& candidates);
// Why "text", named "what" ("the argument", "the part file's path"), cannot
// reach the platform, whose texts (file names among them) are Unicode: ""
// when it is UTF-8; else a sentence that shows its bytes, those outside
// printable ASCII as \xHH.
std::string QORTyxNotUtf8(const std::string& what, const std::string& text);

// ---- Output -----------------------------------------------------------------

// Prints "key: text" on standard output. With --json, keeps "value" for the
// JSON object instead, under the key with "_" for "-"; the keys of
// QORTyxArrayKeys gather their values in an array.
void QORTyxPrintValue(const char* key, const std::string& text, nlohmann::ordered_json value);
// The same with the text itself as the JSON value.
void QORTyxPrintValue(const char* key, const std::string& text);
// "text" as a JSON value, null when empty.
inline nlohmann::ordered_json QORTyxTextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}
// Declares keys that the running command prints as lists: with --json they
// are arrays even when printed once, or not at all.
void QORTyxArrayKeys(std::initializer_list<const char*> keys);
// Whether --json was given.
bool QORTyxJsonOutput();
// Tells the user on standard error, as "qortyx: COMMAND: text", what a
// success did not do that they may have meant (nothing found, say).
void QORTyxNote(const std::string& text);

// The reason main gives when the command fails: by default the library's
// reason for the latest operation. A command that returns an earlier
// operation's code keeps that operation's reason with QORTyxKeepReason()
// right after calling it; QORTyxSetReason gives the command's own words,
// with the code of the failure they tell of when there is one (it chooses
// the exit status as the reason's code does).
void QORTyxKeepReason();
void QORTyxSetReason(const std::string& reason, HRESULT code = S_OK);
// The reason kept or set, else the library's; "" when there is none.
std::string QORTyxReason();
// The code of that reason (S_OK when it has none).
HRESULT QORTyxReasonCode();

// The name of a result code ("E_FAIL"), or its 0x%08X form when it has none.
std::string QORTyxCodeName(HRESULT hr);
// "0x%08X" of a result code.
std::string QORTyxCodeText(HRESULT hr);

// The exit statuses: 0 for a success code, else by the kind of failure,
// found from the command's code or, when that says no more than E_FAIL,
// the code of its reason.
enum QORTyxExitStatus {
  kQortyxExitOk = 0,
  kQortyxExitFailure = 1,    // any failure of no kind below
  kQortyxExitUsage = 2,      // the command line was refused
  kQortyxExitNotFound = 3,   // what was named is not there: an object, a mapped root, a file
  kQortyxExitNetwork = 4,    // no connection, a timeout, a transfer cut off, a store's server gone
  kQortyxExitTrust = 5,      // TLS: the server's certificate refused, or no TLS spoken
  kQortyxExitStoreBusy = 6,  // the store stayed locked by another connection
};
int QORTyxExitStatusOf(HRESULT hr, HRESULT reasonCode);
