-- Witness co-signatures of lineage heads: an independent witness signs the head digest of a
-- family or community version. The digests are lower-case hex SHA-256 of the head and of the head
-- it succeeds; two witnessed heads of one lineage at one position are equivocation, and these
-- rows are its evidence.

CREATE TABLE federation_lineage_head_cosigns (
    lineage_key_id TEXT NOT NULL,
    head_digest_sha256_hex TEXT NOT NULL,
    witness_key_id TEXT NOT NULL,
    head_asserted_at TEXT NOT NULL,
    prior_head_digest_sha256_hex TEXT,
    signed_at TEXT NOT NULL,
    signature_classical TEXT NOT NULL,
    signature_pqc TEXT,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (lineage_key_id, head_digest_sha256_hex, witness_key_id, signed_at)
);

CREATE INDEX idx_lineage_head_cosigns_lineage
    ON federation_lineage_head_cosigns (lineage_key_id, signed_at);
