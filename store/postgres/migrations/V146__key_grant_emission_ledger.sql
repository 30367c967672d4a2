-- The emission ledger of key grants: a write that minted or granted a key records here, in its
-- own transaction, the grant set still to be emitted, and the emitter deletes the row once it has
-- emitted. (key_grant_emitted_at of the blob and community key tables is part of those tables
-- from the start.)

CREATE TABLE IF NOT EXISTS fenralens.federation_key_grant_pending (
    at_rest_sha256 BYTEA NOT NULL,
    cohort_scope TEXT NOT NULL,
    attestation_id TEXT NOT NULL,
    signer_key_id TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (at_rest_sha256, cohort_scope, attestation_id),
    CONSTRAINT federation_key_grant_pending_sha256_length CHECK (octet_length(at_rest_sha256) = 32)
);
