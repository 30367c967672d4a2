-- The children of a nested chunk manifest: each child is an ordinary manifest over a run of
-- chunks in its own inline blob row. Eviction, promotion, serving and delete_blob find a root's
-- children here without opening the root.

CREATE TABLE IF NOT EXISTS fenralens.federation_manifest_children (
    root_sha256 BYTEA NOT NULL,
    child_index BIGINT NOT NULL,
    child_sha256 BYTEA NOT NULL,
    PRIMARY KEY (root_sha256, child_index),
    CONSTRAINT federation_manifest_children_index_non_negative CHECK (child_index >= 0)
);

CREATE INDEX IF NOT EXISTS federation_manifest_children_by_child
    ON fenralens.federation_manifest_children (child_sha256);
