-- The graph memory's directed, labelled edges, each inside one scope. No edge refers to a node
-- row: an edge may name an id its scope holds no node for, and a hard node delete removes the
-- scope's edges touching the id itself. The (source, target, relationship) triple may repeat
-- under different edge ids. Timestamps are written as RFC 3339 UTC text with six fractional
-- digits and "Z"; the default only fills rows written without one.

CREATE TABLE ruvevavuza_edges (
    edge_id        TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         REAL,
    attributes     TEXT NOT NULL DEFAULT '{}',
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX ruvevavuza_edges_source ON ruvevavuza_edges (source_node_id, scope);
CREATE INDEX ruvevavuza_edges_target ON ruvevavuza_edges (target_node_id, scope);
CREATE INDEX ruvevavuza_edges_relationship ON ruvevavuza_edges (relationship);
