// The JSON side of the command line's output, for main and the commands
// that write JSON of their own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Turns the JSON object on (before any value is printed).
void QORTyxSetJsonOutput(bool json);
// The values printed so far, in the order printed.
nlohmann::ordered_json& QORTyxJsonValues();
// "object" as one line of JSON text, invalid UTF-8 replaced.
std::string QORTyxJsonText(const nlohmann::ordered_json& object);
