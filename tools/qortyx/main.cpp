// qortyx: every public operation of the library as a subcommand.
//
//   qortyx [-WendraUrl URL | -Url URL] [--json] [--quiet] COMMAND [OPTIONS]
//
// The library's trace and error lines go to standard output; then the
// command prints its results as "key: value" lines and "result: 0x%08X".
// A failure also gets one line on standard error naming the code and the
// reason. With --json, standard output carries one JSON object instead, and
// the library's lines go to standard error; --quiet drops them.
// Both may also follow the command. Exit status: 0 for a success code, 2 for
// a usage error, else by the kind of failure (QORTyxExitStatus).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "QORTyxCommand.h"
#include "QORTyxOutput.h"
#include "system/QORSystem.h"

#ifndef QOR_VERSION_TEXT
#define QOR_VERSION_TEXT "unknown"
#endif

namespace {

const char* const kHostOptions[] = {"-WendraUrl", "-Url"};
const char* const kGlobalOptions[] = {"-WendraUrl", "-Url",   "--json",
                                      "--quiet",    "--help", "--version"};

std::map<std::string, QORTyxCommandInfo>& Commands() {
  static std::map<std::string, QORTyxCommandInfo> commands;
  return commands;
}

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage: qortyx [-WendraUrl URL | -Url URL] [--json] [--quiet] COMMAND [OPTIONS]\n\n"
          "Host arguments -WendraUrl and -Url name the application launcher or the\n"
          "platform server for the web commands. --json prints one JSON object on\n"
          "standard output (the library's trace then goes to standard error);\n"
          "--quiet leaves out the library's trace and error lines. Both may also\n"
          "follow the command.\n\n"
          "commands:\n");
  for (const auto& entry : Commands())
    fprintf(out, "  %-16s %s\n", entry.first.c_str(), entry.second.synopsis);
  fprintf(out,
          "\n'qortyx help COMMAND' or 'qortyx COMMAND --help' explains a command;\n"
          "'qortyx --version' gives the version.\n\n"
          "exit status:\n"
          "  0  the command succeeded (whatever it found)\n"
          "  1  it failed for a reason of no kind below\n"
          "  2  the command line was refused\n"
          "  3  what was named is not there (an object, a mapped root, a file)\n"
          "  4  the network failed: no connection, a timeout, a transfer cut off, or the\n"
          "     store's database server cannot be reached\n"
          "  5  TLS failed: the server's certificate is not trusted, or it speaks no TLS\n"
          "  6  the store stayed locked by another program\n");
}

void PrintCommandHelp(const QORTyxCommandInfo& command) {
  fprintf(QORTyxOut(), "usage: qortyx %s %s\n\n%s\n", command.name, command.synopsis, command.help);
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names = {"help"};
  for (const auto& entry : Commands()) names.push_back(entry.first);
  return names;
}

int UsageError(const std::string& command, const std::string& message, bool showUsage) {
  fflush(stdout);
  fflush(QORTyxOut());
  if (command.empty()) {
    fprintf(stderr, "qortyx: %s\n", message.c_str());
    if (showUsage) fprintf(stderr, "'qortyx --help' lists the commands.\n");
  } else {
    fprintf(stderr, "qortyx %s: %s\nusage: qortyx %s %s\n", command.c_str(), message.c_str(),
            command.c_str(), Commands()[command].synopsis);
  }
  if (QORTyxJsonOutput()) {
    nlohmann::ordered_json object;
    object["command"] =
        command.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(command);
    object["usage_error"] = message;
    QORTyxWriteJson(object);
  }
  return 2;
}

// The reason line on standard error and, with --json, the whole object.
int Finish(const QORTyxCommandInfo& command, HRESULT hr) {
  std::string name = QORTyxCodeName(hr);
  std::string reason = FAILED(hr) ? QORTyxReason() : std::string();
  std::string result = QORTyxCodeText(hr);
  if (QORTyxJsonOutput()) {
    nlohmann::ordered_json object;
    object["command"] = command.name;
    for (auto& item : QORTyxJsonValues().items()) object[item.key()] = item.value();
    object["result"] = result;
    object["result_name"] = name;
    if (FAILED(hr)) object["reason"] = reason;
    QORTyxWriteJson(object);
  } else {
    fprintf(QORTyxOut(), "result: %s\n", result.c_str());
    fflush(QORTyxOut());
  }
  if (FAILED(hr)) {
    fprintf(stderr, "qortyx: %s failed (%s)%s%s\n", command.name, name.c_str(),
            reason.empty() ? "" : ": ", reason.c_str());
    fflush(stderr);
  }
  return QORTyxExitStatusOf(hr, FAILED(hr) ? QORTyxReasonCode() : S_OK);
}

bool IsHelp(const std::string& word) { return word == "-h" || word == "--help"; }

// Takes --json and --quiet out of a command's arguments, wherever they
// are, except as the value of an option: "--title --json" titles a part
// "--json".
void TakeGlobalFlags(std::vector<std::string>& args, bool& json, bool& quiet) {
  for (size_t i = 0; i < args.size();) {
    const std::string& word = args[i];
    if (word == "--json" || word == "--quiet") {
      (word == "--json" ? json : quiet) = true;
      args.erase(args.begin() + i);
      continue;
    }
    i += QORTyxTakesValue(word) ? 2 : 1;
  }
}

int PrintVersion() {
  if (!QORTyxJsonOutput()) {
    fprintf(QORTyxOut(), "qortyx %s\n", QOR_VERSION_TEXT);
    return 0;
  }
  nlohmann::ordered_json object;
  object["program"] = "qortyx";
  object["version"] = QOR_VERSION_TEXT;
  QORTyxWriteJson(object);
  return 0;
}

}  // namespace

bool QORTyxRegisterCommand(const QORTyxCommandInfo& info) {
  Commands()[info.name] = info;
  return true;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The words before the command: host arguments (-Name value or
  // -Name=value, which the library reads as the client's arguments) and the
  // global options. The first other word is the command.
  std::vector<std::string> hostArgs = {argv[0]};
  bool json = false, quiet = false, help = false, version = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string name = word.substr(0, word.find('='));
    if (std::find(std::begin(kHostOptions), std::end(kHostOptions), name) !=
        std::end(kHostOptions)) {
      hostArgs.push_back(name);
      if (name.size() < word.size()) {
        hostArgs.push_back(word.substr(name.size() + 1));
      } else if (i + 1 < args.size()) {
        hostArgs.push_back(args[++i]);
      } else {
        return UsageError("", name + " needs a value", true);
      }
    } else if (word == "--json") {
      json = true;
    } else if (word == "--quiet") {
      quiet = true;
    } else if (IsHelp(word)) {
      help = true;
    } else if (word == "--version") {
      version = true;
    } else {
      break;
    }
  }
  std::vector<std::string> rest;
  if (i < args.size()) rest.assign(args.begin() + i + 1, args.end());
  TakeGlobalFlags(rest, json, quiet);
  // With --json or --quiet, the library's lines leave standard output: to
  // standard error, or to nowhere.
  if (json || quiet) {
    int realStdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int nowhere = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    dup2(nowhere >= 0 ? nowhere : 2, 1);
    if (nowhere >= 0) close(nowhere);
    if (json) QORTyxSetJsonOutput(fcntl(realStdout, F_DUPFD_CLOEXEC, 3));
    QORTyxSetResultOutput(realStdout);
  }
  QORSetProcessArguments(hostArgs);
  QORTyxSetHostArguments(std::vector<std::string>(hostArgs.begin() + 1, hostArgs.end()));

  if (version) return PrintVersion();
  if (help || i >= args.size()) {
    PrintUsage(help ? QORTyxOut() : stderr);
    return help ? 0 : 2;
  }
  std::string word = args[i];
  if (word == "help") {
    if (rest.empty()) {
      PrintUsage(QORTyxOut());
      return 0;
    }
    word = rest[0];
    rest = {"--help"};
  }
  auto it = Commands().find(word);
  if (it == Commands().end()) {
    bool option = word[0] == '-';
    std::vector<std::string> candidates =
        option ? std::vector<std::string>(std::begin(kGlobalOptions), std::end(kGlobalOptions))
               : CommandNames();
    std::string closest = QORTyxClosest(word, candidates);
    return UsageError("",
                      std::string(option ? "unknown option '" : "unknown command '") + word + "'" +
                          (closest.empty() ? "" : "; did you mean '" + closest + "'?"),
                      true);
  }
  const QORTyxCommandInfo& command = it->second;
  QORTyxSetCommandName(command.name);
  if (std::any_of(rest.begin(), rest.end(), IsHelp)) {
    PrintCommandHelp(command);
    return 0;
  }
  for (const std::string& arg : rest) {
    std::string wrong = QORTyxNotUtf8("the argument", arg);
    if (wrong.empty()) continue;
    QORTyxSetReason(wrong);
    return Finish(command, E_INVALIDARG);
  }
  QORTyxCommandArgs commandArgs;
  commandArgs.args = rest;
  HRESULT hr;
  try {
    hr = command.run(commandArgs);
  } catch (const QORTyxUsageError& error) {
    return UsageError(command.name, error.message, false);
  } catch (const std::exception& error) {
    // No memory left, or an argument the command could not convert: a
    // failure with a message and no result line, never an abort.
    fflush(stdout);
    fflush(QORTyxOut());
    fprintf(stderr, "qortyx %s: %s\n", command.name, error.what());
    if (QORTyxJsonOutput()) {
      nlohmann::ordered_json object;
      object["command"] = command.name;
      object["error"] = error.what();
      QORTyxWriteJson(object);
    }
    return 1;
  }
  return Finish(command, hr);
}
