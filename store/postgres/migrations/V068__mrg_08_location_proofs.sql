-- Coarse location proofs of a key: an H3 cell (lower-case hex) at resolution 0 to 15 with
-- optional evidence. A subject holds one proof per assertion instant; withdrawn_at marks a
-- withdrawn proof, rows are never deleted. The authority columns are NULL on a row baked in
-- locally; admitted_at is this node's serve position of the row.
--
-- cell_resolution is INTEGER, bounded by its CHECK: the client reads 32-bit integers.

CREATE TABLE IF NOT EXISTS fenralens.federation_location_proofs (
    subject_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    cell_id TEXT NOT NULL,
    cell_resolution INTEGER NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attestation_evidence BYTEA,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    authority_key_id TEXT,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX IF NOT EXISTS federation_location_proofs_admitted
    ON fenralens.federation_location_proofs (admitted_at, subject_key_id, persist_row_hash);
CREATE INDEX IF NOT EXISTS federation_location_proofs_by_cell
    ON fenralens.federation_location_proofs (cell_id);
CREATE INDEX IF NOT EXISTS federation_location_proofs_by_subject_live
    ON fenralens.federation_location_proofs (subject_key_id) WHERE withdrawn_at IS NULL;
