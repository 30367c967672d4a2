-- The graph memory's nodes in schema ruvevavuza (created by V013): typed nodes with JSONB
-- attributes, keyed by (node_id, scope), so one id may name distinct nodes in different
-- scopes. The GIN index serves attribute containment ("@>") in node filters.
--
-- consolidation_level marks telemetry summary nodes; original_content_hash and persist_row_hash
-- belong to the writers. No node read returns them.

CREATE TABLE IF NOT EXISTS ruvevavuza.nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type             TEXT NOT NULL,
    attributes            JSONB NOT NULL,
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    persist_row_hash      TEXT,
    consolidation_level   TEXT NOT NULL DEFAULT 'basic'
        CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly')),
    PRIMARY KEY (node_id, scope)
);
CREATE INDEX IF NOT EXISTS nodes_type_scope ON ruvevavuza.nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS nodes_updated_at ON ruvevavuza.nodes (updated_at);
CREATE INDEX IF NOT EXISTS nodes_attributes_gin ON ruvevavuza.nodes USING GIN (attributes);
