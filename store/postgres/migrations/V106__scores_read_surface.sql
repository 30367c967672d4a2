-- One row per element of an attestation's subject_key_ids, so that the question which
-- attestations about a subject exist in a dimension, newest first, is an ordered index seek.
-- Written in the same write as the attestation; tier, cohort_scope, dimension and asserted_at
-- are copies that the attestation's rewrites keep in step. Deleting the attestation deletes
-- them.

CREATE TABLE IF NOT EXISTS fenralens.attestation_subjects (
    subject_key_id TEXT NOT NULL,
    dimension TEXT,
    asserted_at TIMESTAMPTZ NOT NULL,
    attestation_id TEXT NOT NULL,
    tier TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, attestation_id),
    CONSTRAINT attestation_subjects_attestation_id_fkey FOREIGN KEY (attestation_id)
        REFERENCES fenralens.federation_attestations (attestation_id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS attestation_subjects_seek
    ON fenralens.attestation_subjects (subject_key_id, dimension, asserted_at DESC, attestation_id);
