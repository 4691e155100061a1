#pragma once

#include "system/QORTypes.h"

// Number of schema versions (the newest version).
QOR_PLATFORM_EXPORT int QORPLMSchemaVersionCount();
// The SQL that brings the schema from version - 1 to "version" (from 1).
QOR_PLATFORM_EXPORT const char* QORPLMSchemaMigration(int version);
