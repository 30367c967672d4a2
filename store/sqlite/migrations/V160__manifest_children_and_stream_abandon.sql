-- The children of a nested sealed manifest: a root manifest lists child manifests in order, each
-- its own inline blob. (abandoned_at of federation_streams is part of that table from the start,
-- V143.)

CREATE TABLE federation_manifest_children (
    root_sha256 BLOB NOT NULL,
    child_index INTEGER NOT NULL CHECK (child_index >= 0),
    child_sha256 BLOB NOT NULL,
    PRIMARY KEY (root_sha256, child_index)
);

CREATE INDEX federation_manifest_children_by_child ON federation_manifest_children (child_sha256);
