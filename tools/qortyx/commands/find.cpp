#include <cstdio>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"

namespace {

HRESULT Find(const QORTyxCommandArgs& command) {
  std::vector<std::string> args = command.args;
  std::string importId = QORTyxTakeOption(args, "import-id", true);
  QORTyxRejectExtra(args);
  QORTyxHelper helper;
  QORUnicodeString answer;
  HRESULT hr = helper.FindDuvraObject(importId, answer);
  if (!answer.IsEmpty()) QORTyxPrintValue("answer", answer.ToUTF8());
  return hr;
}

}  // namespace

QORTYX_COMMAND(kFind, "find", "--import-id ID",
               "Looks up the object imported under ID (FindDuvraObject) and prints the\n"
               "service's answer as 'answer: TEXT'. The server comes from -WendraUrl URL or\n"
               "-Url URL before the command (or the environment). Needs QOR_SECURITY_CONTEXT.",
               Find);
