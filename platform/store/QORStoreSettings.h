// The store's timeouts, from the environment (see QORPLMStore.h for each
// setting's meaning). Read when a store is opened.
#pragma once

#include <chrono>

// Defaults, in seconds.
constexpr double kQORStoreBusyTimeout = 10;
// As long as a web client waits for an answer by default.
constexpr double kQORStoreImportTimeout = 300;
constexpr double kQORStoreStatementTimeout = 300;
constexpr double kQORStoreConnectTimeout = 10;
constexpr double kQORStoreNetworkTimeout = 30;

// The duration in seconds that the variable "name" gives (fractions
// allowed), or "fallback" when it is unset or not a number of seconds.
std::chrono::milliseconds QORStoreSeconds(const char* name, double fallback);
