-- The graph memory's directed, labelled edges in schema ruvevavuza, each inside one scope. No
-- edge refers to a node row: an edge may name an id its scope holds no node for, and a hard
-- node delete removes the scope's edges touching the id itself. The (source, target,
-- relationship) triple may repeat under different edge ids.

CREATE TABLE IF NOT EXISTS ruvevavuza.edges (
    edge_id        UUID PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         DOUBLE PRECISION,
    attributes     JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS edges_source ON ruvevavuza.edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_target ON ruvevavuza.edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_relationship ON ruvevavuza.edges (relationship);
