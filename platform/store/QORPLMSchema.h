#pragma once

// Number of schema versions (the newest version).
int QORPLMSchemaVersionCount();
// The SQL that brings the schema from version - 1 to "version" (from 1).
const char* QORPLMSchemaMigration(int version);
