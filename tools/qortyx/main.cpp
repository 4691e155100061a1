// qortyx: every public operation of the library as a subcommand.
//
//   qortyx [-WendraUrl URL | -Url URL] COMMAND [OPTIONS]
//
// The library's trace and error lines go to standard output; then the
// command prints its results as "key: value" lines and last
// "result: 0x%08X". Exit status: 0 for a success code, 1 for a failure,
// 2 for a usage error.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "QORTyxCommand.h"

namespace {

std::map<std::string, QORTyxCommandInfo>& Commands() {
  static std::map<std::string, QORTyxCommandInfo> commands;
  return commands;
}

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage: qortyx [-WendraUrl URL | -Url URL] COMMAND [OPTIONS]\n\n"
          "Host arguments -WendraUrl and -Url name the application launcher or the\n"
          "platform server for the web commands.\n\ncommands:\n");
  for (const auto& entry : Commands())
    fprintf(out, "  %-16s %s\n", entry.first.c_str(), entry.second.synopsis);
  fprintf(out, "\n'qortyx COMMAND --help' explains a command.\n");
}

}  // namespace

bool QORTyxRegisterCommand(const QORTyxCommandInfo& info) {
  Commands()[info.name] = info;
  return true;
}

void QORTyxPrintValue(const char* key, const std::string& value) {
  printf("%s: %s\n", key, value.c_str());
  fflush(stdout);
}

std::string QORTyxTakeOption(std::vector<std::string>& args, const char* name, bool required) {
  std::string flag = std::string("--") + name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 >= args.size()) throw QORTyxUsageError{flag + " needs a value"};
      std::string value = args[i + 1];
      args.erase(args.begin() + i, args.begin() + i + 2);
      return value;
    }
  }
  if (required) throw QORTyxUsageError{flag + " is required"};
  return std::string();
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Host arguments (-Name value) belong to the client process; the library
  // reads them itself. Skip them here.
  size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i][1] != '-') {
    if (i + 1 >= args.size()) {
      fprintf(stderr, "qortyx: %s needs a value\n", args[i].c_str());
      return 2;
    }
    i += 2;
  }
  if (i >= args.size()) {
    PrintUsage(stderr);
    return 2;
  }
  if (args[i] == "--help" || args[i] == "-h" || args[i] == "help") {
    PrintUsage(stdout);
    return 0;
  }
  auto it = Commands().find(args[i]);
  if (it == Commands().end()) {
    fprintf(stderr, "qortyx: unknown command '%s'\n\n", args[i].c_str());
    PrintUsage(stderr);
    return 2;
  }
  const QORTyxCommandInfo& command = it->second;
  QORTyxCommandArgs commandArgs;
  commandArgs.args.assign(args.begin() + i + 1, args.end());
  if (std::find(commandArgs.args.begin(), commandArgs.args.end(), "--help") !=
      commandArgs.args.end()) {
    printf("usage: qortyx %s %s\n\n%s\n", command.name, command.synopsis, command.help);
    return 0;
  }
  HRESULT hr;
  try {
    hr = command.run(commandArgs);
  } catch (const QORTyxUsageError& error) {
    fprintf(stderr, "qortyx %s: %s\nusage: qortyx %s %s\n", command.name, error.message.c_str(),
            command.name, command.synopsis);
    return 2;
  } catch (const std::exception& error) {
    // An argument the command could not convert, or no memory left: a
    // failure with a message, never an abort.
    fflush(stdout);
    fprintf(stderr, "qortyx %s: %s\n", command.name, error.what());
    return 1;
  }
  printf("result: 0x%08X\n", static_cast<unsigned>(hr));
  fflush(stdout);
  return SUCCEEDED(hr) ? 0 : 1;
}
