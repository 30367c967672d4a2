-- The graph memory's nodes: typed nodes with JSON attributes, keyed by (node_id, scope), so one
-- id may name distinct nodes in different scopes. The node operations write every timestamp as
-- RFC 3339 UTC text with six fractional digits and "Z", so that text order is time order for
-- the range bounds and the newest-first page order; the defaults below only fill rows written
-- without them.
--
-- consolidation_level marks telemetry summary nodes; original_content_hash and persist_row_hash
-- belong to the writers. No node read returns them.

CREATE TABLE ruvevavuza_nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type             TEXT NOT NULL,
    attributes            TEXT NOT NULL,
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    persist_row_hash      TEXT,
    consolidation_level   TEXT NOT NULL DEFAULT 'basic'
        CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly')),
    PRIMARY KEY (node_id, scope)
);
CREATE INDEX ruvevavuza_nodes_type_scope ON ruvevavuza_nodes (node_type, scope);
CREATE INDEX ruvevavuza_nodes_updated_at ON ruvevavuza_nodes (updated_at);
