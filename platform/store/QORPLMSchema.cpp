// The store's schema, as migrations, for each engine. Each entry brings the
// schema from version N to N + 1 and runs once, in a transaction; append new
// entries at the end, never change an old one. Both engines keep the same
// tables and columns (docs/store.md), written in each one's dialect, but
// for the storage services' keys, which only a store on a server keeps.
#include "store/QORPLMSchema.h"

namespace {

const char* const kSqliteMigrations[] = {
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
    // 4: one web object per import identifier in a space, whichever import
    // commits first: the index refuses the second instead of a look first.
    R"sql(
DROP INDEX plm_objects_import;
CREATE UNIQUE INDEX plm_objects_web_import ON plm_objects(space, import_source, import_id)
  WHERE origin = 'web';
)sql",
    // 5: the listings' text search from an index of trigrams of the texts
    // it looks in: an object's columns, and the external identifiers of the
    // mapping rows. The triggers keep both in step with every write; the
    // rebuild indexes what the store holds already.
    R"sql(
CREATE VIRTUAL TABLE plm_objects_text USING fts5(
  title, name, description, type, import_id, physical_id,
  content = 'plm_objects', content_rowid = 'rowid', tokenize = 'trigram case_sensitive 0');
CREATE TRIGGER plm_objects_text_insert AFTER INSERT ON plm_objects BEGIN
  INSERT INTO plm_objects_text (rowid, title, name, description, type, import_id, physical_id)
  VALUES (new.rowid, new.title, new.name, new.description, new.type, new.import_id,
          new.physical_id);
END;
CREATE TRIGGER plm_objects_text_delete AFTER DELETE ON plm_objects BEGIN
  INSERT INTO plm_objects_text (plm_objects_text, rowid, title, name, description, type,
                                import_id, physical_id)
  VALUES ('delete', old.rowid, old.title, old.name, old.description, old.type, old.import_id,
          old.physical_id);
END;
CREATE TRIGGER plm_objects_text_update
AFTER UPDATE OF title, name, description, type, import_id, physical_id ON plm_objects BEGIN
  INSERT INTO plm_objects_text (plm_objects_text, rowid, title, name, description, type,
                                import_id, physical_id)
  VALUES ('delete', old.rowid, old.title, old.name, old.description, old.type, old.import_id,
          old.physical_id);
  INSERT INTO plm_objects_text (rowid, title, name, description, type, import_id, physical_id)
  VALUES (new.rowid, new.title, new.name, new.description, new.type, new.import_id,
          new.physical_id);
END;
INSERT INTO plm_objects_text (plm_objects_text) VALUES ('rebuild');

CREATE VIRTUAL TABLE mappings_text USING fts5(
  external_id, content = 'mappings', content_rowid = 'rowid',
  tokenize = 'trigram case_sensitive 0');
CREATE TRIGGER mappings_text_insert AFTER INSERT ON mappings BEGIN
  INSERT INTO mappings_text (rowid, external_id) VALUES (new.rowid, new.external_id);
END;
CREATE TRIGGER mappings_text_delete AFTER DELETE ON mappings BEGIN
  INSERT INTO mappings_text (mappings_text, rowid, external_id)
  VALUES ('delete', old.rowid, old.external_id);
END;
CREATE TRIGGER mappings_text_update AFTER UPDATE OF external_id ON mappings BEGIN
  INSERT INTO mappings_text (mappings_text, rowid, external_id)
  VALUES ('delete', old.rowid, old.external_id);
  INSERT INTO mappings_text (rowid, external_id) VALUES (new.rowid, new.external_id);
END;
INSERT INTO mappings_text (mappings_text) VALUES ('rebuild');
)sql",
    // 6: the same index, keeping of each trigram only the rows that hold it
    // (detail=none, columnsize=0): a write costs about half as much and the
    // index takes a third of the room. The search asks for every trigram of
    // its text and tests each candidate with LIKE, so it finds the same.
    R"sql(
DROP TRIGGER plm_objects_text_insert;
DROP TRIGGER plm_objects_text_delete;
DROP TRIGGER plm_objects_text_update;
DROP TABLE plm_objects_text;
DROP TRIGGER mappings_text_insert;
DROP TRIGGER mappings_text_delete;
DROP TRIGGER mappings_text_update;
DROP TABLE mappings_text;
CREATE VIRTUAL TABLE plm_objects_text USING fts5(
  title, name, description, type, import_id, physical_id,
  content = 'plm_objects', content_rowid = 'rowid', tokenize = 'trigram case_sensitive 0',
  detail = none, columnsize = 0);
CREATE TRIGGER plm_objects_text_insert AFTER INSERT ON plm_objects BEGIN
  INSERT INTO plm_objects_text (rowid, title, name, description, type, import_id, physical_id)
  VALUES (new.rowid, new.title, new.name, new.description, new.type, new.import_id,
          new.physical_id);
END;
CREATE TRIGGER plm_objects_text_delete AFTER DELETE ON plm_objects BEGIN
  INSERT INTO plm_objects_text (plm_objects_text, rowid, title, name, description, type,
                                import_id, physical_id)
  VALUES ('delete', old.rowid, old.title, old.name, old.description, old.type, old.import_id,
          old.physical_id);
END;
CREATE TRIGGER plm_objects_text_update
AFTER UPDATE OF title, name, description, type, import_id, physical_id ON plm_objects BEGIN
  INSERT INTO plm_objects_text (plm_objects_text, rowid, title, name, description, type,
                                import_id, physical_id)
  VALUES ('delete', old.rowid, old.title, old.name, old.description, old.type, old.import_id,
          old.physical_id);
  INSERT INTO plm_objects_text (rowid, title, name, description, type, import_id, physical_id)
  VALUES (new.rowid, new.title, new.name, new.description, new.type, new.import_id,
          new.physical_id);
END;
INSERT INTO plm_objects_text (plm_objects_text) VALUES ('rebuild');

CREATE VIRTUAL TABLE mappings_text USING fts5(
  external_id, content = 'mappings', content_rowid = 'rowid',
  tokenize = 'trigram case_sensitive 0', detail = none, columnsize = 0);
CREATE TRIGGER mappings_text_insert AFTER INSERT ON mappings BEGIN
  INSERT INTO mappings_text (rowid, external_id) VALUES (new.rowid, new.external_id);
END;
CREATE TRIGGER mappings_text_delete AFTER DELETE ON mappings BEGIN
  INSERT INTO mappings_text (mappings_text, rowid, external_id)
  VALUES ('delete', old.rowid, old.external_id);
END;
CREATE TRIGGER mappings_text_update AFTER UPDATE OF external_id ON mappings BEGIN
  INSERT INTO mappings_text (mappings_text, rowid, external_id)
  VALUES ('delete', old.rowid, old.external_id);
  INSERT INTO mappings_text (rowid, external_id) VALUES (new.rowid, new.external_id);
END;
INSERT INTO mappings_text (mappings_text) VALUES ('rebuild');
)sql",
};

// Time stamps are texts as SQLite writes them ('2027-01-02T10:11:12.345Z'),
// so that both engines sort and show them alike; "seq" keeps the order of
// insertion that SQLite's rowid gives.
#define QOR_PG_NOW \
  "to_char(statement_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

const char* const kPostgresMigrations[] = {
    // 1: the schema that SQLite stores have at their version 4.
    "CREATE TABLE qor_schema (version integer NOT NULL);"
    "INSERT INTO qor_schema VALUES (0);"
    R"sql(
CREATE TABLE plm_objects (
  physical_id   text PRIMARY KEY,
  type          text NOT NULL,
  name          text NOT NULL DEFAULT '',
  title         text NOT NULL DEFAULT '',
  description   text NOT NULL DEFAULT '',
  origin        text NOT NULL,
  import_source text,
  import_id     text,
  import_stamp  text,
  site_id       text,
  package_path  text,
  package_element_id text,
  created_at    text NOT NULL DEFAULT )sql" QOR_PG_NOW R"sql(,
  space         text,
  seq           bigint GENERATED ALWAYS AS IDENTITY
);
CREATE UNIQUE INDEX plm_objects_web_import ON plm_objects(space, import_source, import_id)
  WHERE origin = 'web';
CREATE INDEX plm_objects_newest ON plm_objects(created_at, seq);
CREATE INDEX plm_objects_origin_newest ON plm_objects(origin, created_at, seq);

CREATE TABLE plm_object_files (
  physical_id text NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  role        text NOT NULL,
  position    bigint NOT NULL,
  filename    text NOT NULL,
  size        bigint NOT NULL,
  md5         text NOT NULL,
  format      text NOT NULL DEFAULT '',
  stored_name text NOT NULL DEFAULT '',
  PRIMARY KEY (physical_id, role, position)
);

CREATE TABLE plm_links (
  parent_id text NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  child_id  text NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  kind      text NOT NULL,
  position  bigint NOT NULL,
  PRIMARY KEY (parent_id, position)
);
CREATE INDEX plm_links_child ON plm_links(child_id);

CREATE TABLE mappings (
  component_type text NOT NULL,
  external_id    text NOT NULL,
  physical_id    text NOT NULL REFERENCES plm_objects(physical_id) ON DELETE CASCADE,
  complete       bigint NOT NULL,
  environment    text NOT NULL DEFAULT 'OrvaneFakeInternalContext',
  site_id        text,
  package_path   text,
  created_at     text NOT NULL DEFAULT )sql" QOR_PG_NOW R"sql(,
  seq            bigint GENERATED ALWAYS AS IDENTITY,
  PRIMARY KEY (component_type, external_id)
);
CREATE INDEX mappings_object ON mappings(physical_id);

CREATE TABLE checkin_tickets (
  ticket     text PRIMARY KEY,
  kind       text NOT NULL,
  context    text NOT NULL,
  created_at bigint NOT NULL,
  expires_at bigint NOT NULL,
  used       bigint NOT NULL DEFAULT 0
);
CREATE INDEX checkin_tickets_expiry ON checkin_tickets(expires_at);

CREATE TABLE checkin_receipts (
  receipt     text PRIMARY KEY,
  kind        text NOT NULL,
  ticket      text NOT NULL,
  context     text NOT NULL,
  created_at  bigint NOT NULL,
  used_by     text,
  expires_at  bigint NOT NULL DEFAULT 0,
  service_run text
);
CREATE INDEX checkin_receipts_expiry ON checkin_receipts(expires_at);

CREATE TABLE receipt_files (
  receipt     text NOT NULL REFERENCES checkin_receipts(receipt) ON DELETE CASCADE,
  field       text NOT NULL,
  filename    text NOT NULL,
  size        bigint NOT NULL,
  md5         text NOT NULL,
  stored_name text NOT NULL,
  PRIMARY KEY (receipt, field)
);
CREATE INDEX receipt_files_stored ON receipt_files(stored_name);
)sql",
    // 2: the keys of the storage services, kept for their URLs: a store on a
    // server has no folder beside it to keep them in. Only each key's
    // SHA-256 is kept, as for tickets and receipts.
    R"sql(
CREATE TABLE service_keys (
  origin     text PRIMARY KEY,
  key_digest text NOT NULL,
  created_at text NOT NULL DEFAULT )sql" QOR_PG_NOW R"sql(
);
)sql",
    // 3: the listings' text search from trigram indexes (pg_trgm): one over
    // an object's texts together, one over the mapping rows' external
    // identifiers. The extension is made here when the owner may (it is a
    // trusted extension: a database's owner may), else a superuser makes it
    // beforehand; without it the indexes are left out and the search scans,
    // as before.
    R"sql(
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm')
     AND EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'pg_trgm') THEN
    BEGIN
      CREATE EXTENSION pg_trgm;
    EXCEPTION WHEN insufficient_privilege THEN
      RAISE NOTICE 'pg_trgm is not installed: the text search scans';
    END;
  END IF;
  IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm') THEN
    EXECUTE $i$CREATE INDEX plm_objects_text ON plm_objects USING gin ((title || ' ' || name
      || ' ' || description || ' ' || type || ' ' || coalesce(import_id, '') || ' '
      || physical_id) gin_trgm_ops)$i$;
    EXECUTE $i$CREATE INDEX mappings_text ON mappings USING gin (external_id gin_trgm_ops)$i$;
  END IF;
END
$$;
)sql",
};

template <size_t N>
int Count(const char* const (&)[N]) {
  return static_cast<int>(N);
}

}  // namespace

int QORPLMSchemaVersionCount(QORStoreDialect dialect) {
  return dialect == QORStoreDialect::kSqlite ? Count(kSqliteMigrations)
                                             : Count(kPostgresMigrations);
}

const char* QORPLMSchemaMigration(QORStoreDialect dialect, int version) {
  if (version < 1 || version > QORPLMSchemaVersionCount(dialect)) return nullptr;
  return dialect == QORStoreDialect::kSqlite ? kSqliteMigrations[version - 1]
                                             : kPostgresMigrations[version - 1];
}
