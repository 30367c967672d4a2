-- Signed wholeness witnesses of peers by epoch: a Merkle root over the peer's claims at an
-- instant.
--
-- epoch_id is monotonic per peer. claim_namespaces is a JSON array; merkle_root is 64 lower-case
-- hex characters over leaf_count leaves. Every stored witness passed verification of both
-- signatures (Ed25519 and ML-DSA-65, by pqc_key_id) first, so no verification flag is kept.
-- admitted_at is written by the database.

CREATE TABLE IF NOT EXISTS fenralens.wholeness_witness_corpus (
    peer_id TEXT NOT NULL,
    epoch_id BIGINT NOT NULL,
    observed_at_unix_ms BIGINT NOT NULL,
    claim_namespaces JSONB NOT NULL,
    merkle_root TEXT NOT NULL,
    leaf_count BIGINT NOT NULL,
    witness_version INTEGER NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON fenralens.wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
