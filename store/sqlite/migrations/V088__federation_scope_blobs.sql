-- Caller-encrypted symbols of scope-private records, by record id and symbol index, with the
-- community key epoch they were sealed under. nonce, ciphertext and tag are the caller's
-- authenticated-encryption output, stored unchanged; the store never sees plaintext.

CREATE TABLE federation_scope_blobs (
    record_id BLOB NOT NULL,
    symbol_index INTEGER NOT NULL CHECK (symbol_index >= 0),
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    tag BLOB NOT NULL,
    group_dek_epoch INTEGER NOT NULL CHECK (group_dek_epoch >= 0),
    admitted_at TEXT NOT NULL,
    last_accessed_at TEXT NOT NULL,
    PRIMARY KEY (record_id, symbol_index)
);

CREATE INDEX idx_federation_scope_blobs_accessed ON federation_scope_blobs (last_accessed_at ASC);
CREATE INDEX idx_federation_scope_blobs_admitted ON federation_scope_blobs (admitted_at ASC);
