-- Derived renditions of an original blob (format, size, dimensions, role). A rendition is its own
-- blob naming its original; the row is projected by the write that admits the attestation
-- carrying it and deleted when that attestation is retracted, so it is rebuildable from the
-- attestations and never an authority of its own.

CREATE TABLE blob_renditions (
    rendition_sha256 BLOB PRIMARY KEY,
    original_sha256 BLOB NOT NULL,
    format TEXT NOT NULL,
    size INTEGER NOT NULL,
    width INTEGER,
    height INTEGER,
    role TEXT NOT NULL,
    source_attestation_id TEXT NOT NULL,
    cohort_scope TEXT NOT NULL
);

CREATE INDEX blob_renditions_by_source ON blob_renditions (source_attestation_id);
CREATE INDEX blob_renditions_by_original ON blob_renditions (original_sha256, rendition_sha256);
