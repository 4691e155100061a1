// The platform's modules: libraries of the platform that programs do not
// link, because what they need is too large to load in every program (the
// exchange documents on OpenCASCADE). They lie in the platform library's own
// folder and are loaded on the first use of the component registry, or on
// the first call of a function of theirs from a program that links them
// lazily.
// Thread safety: both calls may be made from any thread.
#pragma once

#include <string>

#include "system/QORTypes.h"

// Loads the module "fileName" (e.g. "libQORPlatformExchange.so.1") from the
// platform library's folder, once per process; later calls give the same
// handle. Returns its handle, or null with the loader's reason in "error"
// (when not null).
QOR_PLATFORM_EXPORT void* QORLoadPlatformModule(const char* fileName, std::string* error);

// Loads every module of the platform, once per process. Returns S_OK, or
// E_FAIL when one could not be loaded (the others are loaded all the same),
// with "error" (when not null) naming it and why; a later call gives the same.
QOR_PLATFORM_EXPORT HRESULT QORLoadPlatformModules(std::string* error);
