-- Caller-encrypted symbols of scope-private records (community, family, self). The store sees
-- only opaque ciphertext and the addressing pair: no trust score, no attesting key. The
-- capacity sweep deletes the least recently read first; admission time breaks ties.

CREATE TABLE IF NOT EXISTS fenralens.federation_scope_blobs (
    record_id BYTEA NOT NULL,
    symbol_index INTEGER NOT NULL,
    nonce BYTEA NOT NULL,
    ciphertext BYTEA NOT NULL,
    tag BYTEA NOT NULL,
    group_dek_epoch BIGINT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (record_id, symbol_index),
    CONSTRAINT federation_scope_blobs_symbol_index_non_negative CHECK (symbol_index >= 0),
    CONSTRAINT federation_scope_blobs_epoch_non_negative CHECK (group_dek_epoch >= 0)
);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_admitted
    ON fenralens.federation_scope_blobs (admitted_at ASC);
CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_accessed
    ON fenralens.federation_scope_blobs (last_accessed_at ASC);
