-- Signed wholeness witnesses of peers by epoch: a Merkle root over the peer's claims at an
-- instant.
--
-- epoch_id is monotonic per peer. claim_namespaces is a JSON array; merkle_root is 64 lower-case
-- hex characters over leaf_count leaves. Every stored witness passed verification of both
-- signatures (Ed25519 and ML-DSA-65, by pqc_key_id) first, so no verification flag is kept.
-- admitted_at is written by the store.

CREATE TABLE wholeness_witness_corpus (
    peer_id TEXT NOT NULL,
    epoch_id INTEGER NOT NULL,
    observed_at_unix_ms INTEGER NOT NULL,
    claim_namespaces TEXT NOT NULL,
    merkle_root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    witness_version INTEGER NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX wholeness_witness_corpus_peer_recency
    ON wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
