#include <cstdio>
#include <cstdlib>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"

namespace {

// The space of a security context ROLE.ORGANIZATION.SPACE, where the
// service looks.
std::string SpaceOf(const char* context) {
  std::string text = context ? context : "";
  size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// Prints the service's answer: with --json as the JSON it is ("answer"), or
// as its text ("answer_text") when it is not JSON. Tells on standard error
// when it holds no object.
void PrintAnswer(const std::string& importId, const std::string& text) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::parse(text, nullptr, false);
  if (answer.is_discarded())
    QORTyxPrintValue(QORTyxJsonOutput() ? "answer_text" : "answer", text);
  else
    QORTyxPrintValue("answer", text, answer);
  auto results = answer.is_object() ? answer.find("results") : answer.end();
  if (results != answer.end() && results->is_array() && results->empty())
    QORTyxNote("no object was imported under '" + importId + "' in the space '" +
               SpaceOf(getenv("QOR_SECURITY_CONTEXT")) + "' of " +
               QORTyxHelper::_collabSpaceUrl.ToUTF8() +
               " (QOR_SECURITY_CONTEXT gives the space)");
}

HRESULT Find(const QORTyxCommandArgs& command) {
  std::vector<std::string> args = command.args;
  std::string importId = QORTyxTakeOption(args, "import-id", true);
  QORTyxRejectExtra(args);
  QORTyxHelper helper;
  QORUnicodeString answer;
  HRESULT hr = helper.FindDuvraObject(importId, answer);
  if (!answer.IsEmpty()) PrintAnswer(importId, answer.ToUTF8());
  return hr;
}

}  // namespace

QORTYX_COMMAND(kFind, "find", "--import-id ID",
               "Looks up the object imported under ID (FindDuvraObject) in the space of the\n"
               "security context and prints the service's answer as 'answer: TEXT' (with\n"
               "--json, the answer as JSON, or as 'answer_text' when it is not JSON). An\n"
               "answer without any object is told on standard error; the exit status stays\n"
               "0. The server comes from -WendraUrl URL or -Url URL before the command (or\n"
               "the environment). Needs QOR_SECURITY_CONTEXT.",
               Find);
