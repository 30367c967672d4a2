-- Coarse location proofs of a key: a hexagonal grid cell id at resolution 0 to 15, with optional
-- evidence. The write admits only coarse cells in canonical text form; withdrawn_at marks a
-- withdrawn proof.

CREATE TABLE federation_location_proofs (
    subject_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    cell_id TEXT NOT NULL,
    cell_resolution INTEGER NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    attestation_evidence BLOB,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX federation_location_proofs_admitted ON federation_location_proofs (
    COALESCE(admitted_at, asserted_at), subject_key_id, persist_row_hash
);
CREATE INDEX federation_location_proofs_by_cell ON federation_location_proofs (cell_id);
CREATE INDEX federation_location_proofs_by_subject_live
    ON federation_location_proofs (subject_key_id) WHERE withdrawn_at IS NULL;
