-- The subject index of attestations: one row per (attestation, subject), for attested_key_id and
-- for each element of subject_key_ids, with copies of the fields the newest-first reads order
-- and filter by. The store writes these rows in the attestation's own transaction; deleting the
-- attestation deletes them.

CREATE TABLE attestation_subjects (
    subject_key_id TEXT NOT NULL,
    dimension TEXT,
    asserted_at TEXT NOT NULL,
    attestation_id TEXT NOT NULL
        REFERENCES federation_attestations(attestation_id) ON DELETE CASCADE,
    tier TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, attestation_id)
);

CREATE INDEX attestation_subjects_seek
    ON attestation_subjects (subject_key_id, dimension, asserted_at DESC, attestation_id);
