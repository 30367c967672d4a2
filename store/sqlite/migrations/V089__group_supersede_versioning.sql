-- The append-only history of superseded family and community versions. (The version columns of
-- federation_families and federation_communities are part of those tables from the start.)
--
-- snapshot is the JSON of the replaced row, change_authorization the JSON authorization of the
-- change (NULL when there was none), superseded_at this node's instant of the replacement.

CREATE TABLE federation_group_versions (
    cohort TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
    change_authorization TEXT
        CHECK (change_authorization IS NULL OR json_valid(change_authorization)),
    superseded_at TEXT NOT NULL,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX federation_group_versions_by_group ON federation_group_versions (cohort, group_key_id);
