// The JSON side of the command line's output, for main and the commands
// that write JSON of their own.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Turns the JSON output on (before any value is printed): JSON goes to
// "fd", the real standard output.
void QORTyxSetJsonOutput(int fd);
// Writes "object" as one line of JSON to the real standard output.
void QORTyxWriteJson(const nlohmann::ordered_json& object);
// The values printed so far, in the order printed.
nlohmann::ordered_json& QORTyxJsonValues();
// "object" as one line of JSON text, invalid UTF-8 replaced.
std::string QORTyxJsonText(const nlohmann::ordered_json& object);
// Writes the whole of "text" to descriptor "fd", going on after an
// interrupted write. False when a write fails (the reader is gone, say).
bool QORTyxWriteAll(int fd, const std::string& text);

// The host arguments given before the command (-Name value pairs), for
// starting qortyx again with the same server.
const std::vector<std::string>& QORTyxHostArguments();
void QORTyxSetHostArguments(std::vector<std::string> args);

// The running command's name, for the notes on standard error.
void QORTyxSetCommandName(const std::string& name);

// Where qortyx's own lines go (results, help): standard output, or the real
// standard output once --json or --quiet has moved the library's lines away
// from it (QORTyxSetResultOutput).
FILE* QORTyxOut();
// Sends qortyx's own lines to descriptor "fd" (the real standard output)
// from now on.
void QORTyxSetResultOutput(int fd);
