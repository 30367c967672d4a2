-- The sealed key-value records (the encrypted key-value store): namespaces and keys only as
-- blinds, values and keys only sealed.

CREATE TABLE IF NOT EXISTS fenralens.encrypted_kv (
    ns_blind  BYTEA NOT NULL,
    key_blind BYTEA NOT NULL,
    nonce     BYTEA NOT NULL,
    value_ct  BYTEA NOT NULL,
    key_nonce BYTEA NOT NULL,
    key_ct    BYTEA NOT NULL,
    PRIMARY KEY (ns_blind, key_blind)
);
