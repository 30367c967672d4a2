-- One row per superseded version of a group; the live row in the group table holds the current
-- version. Superseding archives the live record here under its current version, then rewrites
-- the live row with version + 1 and a fresh admitted_at.

CREATE TABLE IF NOT EXISTS fenralens.federation_group_versions (
    cohort TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    snapshot JSONB NOT NULL,
    change_authorization JSONB,
    superseded_at TIMESTAMPTZ NOT NULL,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group
    ON fenralens.federation_group_versions (cohort, group_key_id);
