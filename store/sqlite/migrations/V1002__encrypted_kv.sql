-- The sealed key-value records (the encrypted key-value store): namespaces and keys only as
-- blinds, values and keys only sealed. IF NOT EXISTS: a file an older release keyed already holds
-- this table, created by the store itself, with these columns; its rows stay as they are.

CREATE TABLE IF NOT EXISTS encrypted_kv (
    ns_blind  BLOB NOT NULL,
    key_blind BLOB NOT NULL,
    nonce     BLOB NOT NULL,
    value_ct  BLOB NOT NULL,
    key_nonce BLOB NOT NULL,
    key_ct    BLOB NOT NULL,
    PRIMARY KEY (ns_blind, key_blind)
);
