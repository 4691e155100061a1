#pragma once

#include "store/QORPLMStore.h"
#include "system/QORTypes.h"

// Number of schema versions of "dialect" (the newest version). Each engine
// has its own list: a PostgreSQL store began at the schema that SQLite
// stores reached by several steps.
QOR_PLATFORM_EXPORT int QORPLMSchemaVersionCount(
    QORStoreDialect dialect = QORStoreDialect::kSqlite);
// The SQL that brings the schema from version - 1 to "version" (from 1).
QOR_PLATFORM_EXPORT const char* QORPLMSchemaMigration(QORStoreDialect dialect, int version);
