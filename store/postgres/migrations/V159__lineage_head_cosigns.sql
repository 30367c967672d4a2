-- A witness's co-signature of a lineage head. The two instants are text exactly as signed:
-- storing them as TIMESTAMPTZ would re-spell them and break the signature. A witness renews an
-- unchanged head by signing again later, which is a new row; an exact repeat is ignored.

CREATE TABLE IF NOT EXISTS fenralens.federation_lineage_head_cosigns (
    lineage_key_id TEXT NOT NULL,
    head_digest_sha256_hex TEXT NOT NULL,
    witness_key_id TEXT NOT NULL,
    head_asserted_at TEXT NOT NULL,
    prior_head_digest_sha256_hex TEXT,
    signed_at TEXT NOT NULL,
    signature_classical TEXT NOT NULL,
    signature_pqc TEXT,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (lineage_key_id, head_digest_sha256_hex, witness_key_id, signed_at)
);

CREATE INDEX IF NOT EXISTS idx_lineage_head_cosigns_lineage
    ON fenralens.federation_lineage_head_cosigns (lineage_key_id, signed_at);
