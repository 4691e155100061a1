// The store's schema, as migrations. Each entry brings the schema from
// version N to N + 1 and runs once, in a transaction; append new entries at
// the end, never change an old one.
#include "store/QORPLMSchema.h"

namespace {

const char* const kMigrations[] = {
    // 1: objects, files, links, mappings, check-in state.
    R"sql(
CREATE TABLE plm_objects (
  physical_id   TEXT PRIMARY KEY,             -- 32 upper-case hex digits
  type          TEXT NOT NULL,                -- 'Component', 'Product', 'Representation', ...
  name          TEXT NOT NULL DEFAULT '',
  title         TEXT NOT NULL DEFAULT '',
  description   TEXT NOT NULL DEFAULT '',
  origin        TEXT NOT NULL,                -- 'web' or 'package'
  import_source TEXT,                         -- web imports: 'Orvane'
  import_id     TEXT,
  import_stamp  TEXT,
  site_id       TEXT,                         -- package imports
  package_path  TEXT,
  package_element_id TEXT,
  created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX plm_objects_import ON plm_objects(import_source, import_id);

CREATE TABLE plm_object_files (
  physical_id TEXT NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  role        TEXT NOT NULL,                  -- 'AuthoringFile', 'VisualizationFile', 'DerivedOutput', 'PackageFile'
  position    INTEGER NOT NULL,
  filename    TEXT NOT NULL,
  size        INTEGER NOT NULL,
  md5         TEXT NOT NULL,
  format      TEXT NOT NULL DEFAULT '',
  stored_name TEXT NOT NULL DEFAULT '',       -- name in the service's files folder
  PRIMARY KEY (physical_id, role, position)
);

CREATE TABLE plm_links (
  parent_id TEXT NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  child_id  TEXT NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  kind      TEXT NOT NULL,                    -- 'instance' or 'reference'
  position  INTEGER NOT NULL,
  PRIMARY KEY (parent_id, position)
);
CREATE INDEX plm_links_child ON plm_links(child_id);

CREATE TABLE mappings (
  component_type TEXT NOT NULL,               -- 'KVDXXML'
  external_id    TEXT NOT NULL,
  physical_id    TEXT NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  complete       INTEGER NOT NULL,            -- 1 when the row's data is complete
  environment    TEXT NOT NULL DEFAULT 'OrvaneFakeInternalContext',
  site_id        TEXT,
  package_path   TEXT,
  created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (component_type, external_id)
);

CREATE TABLE checkin_tickets (
  ticket     TEXT PRIMARY KEY,
  kind       TEXT NOT NULL,                   -- 'Component' or 'DerivedOutput'
  context    TEXT NOT NULL,
  created_at INTEGER NOT NULL,                -- seconds since the epoch
  expires_at INTEGER NOT NULL,
  used       INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE checkin_receipts (
  receipt    TEXT PRIMARY KEY,
  kind       TEXT NOT NULL,
  ticket     TEXT NOT NULL,
  context    TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  used_by    TEXT                             -- physical id of the import that used it
);

CREATE TABLE receipt_files (
  receipt     TEXT NOT NULL REFERENCES checkin_receipts(receipt) ON DELETE CASCADE,
  field       TEXT NOT NULL,                  -- 'file_0', 'file_1', 'file_2'
  filename    TEXT NOT NULL,
  size        INTEGER NOT NULL,
  md5         TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  PRIMARY KEY (receipt, field)
);
)sql",
    // 2: listings of the store: objects newest first, overall and by origin,
    // and the mapping rows of one object.
    R"sql(
CREATE INDEX plm_objects_newest ON plm_objects(created_at);
CREATE INDEX plm_objects_origin_newest ON plm_objects(origin, created_at);
CREATE INDEX mappings_object ON mappings(physical_id);
)sql",
    // 3: web objects belong to the collaborative space of the context that
    // imported them (the text after the context's last '.'), and import
    // identifiers are looked up per space; check-in receipts expire, and
    // belong to the run of the storage service that issued them.
    R"sql(
ALTER TABLE plm_objects ADD COLUMN space TEXT;
UPDATE plm_objects SET space = (
  SELECT replace(r.context, rtrim(r.context, replace(r.context, '.', '')), '')
  FROM checkin_receipts r WHERE r.used_by = plm_objects.physical_id LIMIT 1)
WHERE origin = 'web';
DROP INDEX plm_objects_import;
CREATE INDEX plm_objects_import ON plm_objects(space, import_source, import_id);
ALTER TABLE checkin_receipts ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checkin_receipts ADD COLUMN service_run TEXT;
UPDATE checkin_receipts SET expires_at = coalesce(
  (SELECT t.expires_at FROM checkin_tickets t WHERE t.ticket = checkin_receipts.ticket), 0);
CREATE INDEX checkin_receipts_expiry ON checkin_receipts(expires_at);
CREATE INDEX checkin_tickets_expiry ON checkin_tickets(expires_at);
)sql",
};

}  // namespace

int QORPLMSchemaVersionCount() { return static_cast<int>(sizeof kMigrations / sizeof *kMigrations); }

const char* QORPLMSchemaMigration(int version) {
  if (version < 1 || version > QORPLMSchemaVersionCount()) return nullptr;
  return kMigrations[version - 1];
}
