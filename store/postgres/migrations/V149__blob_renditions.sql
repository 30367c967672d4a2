-- One row per derived rendition (a rendition is its own blob naming its original), projected
-- in the write that admits the attestation carrying it and deleted by the fold that retracts
-- that attestation: rebuildable from the attestations, never an authority of its own.

CREATE TABLE IF NOT EXISTS fenralens.blob_renditions (
    rendition_sha256 BYTEA PRIMARY KEY,
    original_sha256 BYTEA NOT NULL,
    format TEXT NOT NULL,
    size BIGINT NOT NULL,
    width INTEGER,
    height INTEGER,
    role TEXT NOT NULL,
    source_attestation_id TEXT NOT NULL,
    cohort_scope TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS blob_renditions_by_original
    ON fenralens.blob_renditions (original_sha256, rendition_sha256);
CREATE INDEX IF NOT EXISTS blob_renditions_by_source
    ON fenralens.blob_renditions (source_attestation_id);
