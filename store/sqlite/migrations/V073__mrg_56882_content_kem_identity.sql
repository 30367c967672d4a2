-- This node's content-encryption key pair (X25519 and ML-KEM-768), a single row with id 0. It is
-- generated fresh once, never derived from the signing or transport keys, and read back unchanged
-- afterwards: minting again would orphan every grant peers wrapped to the old public keys. The
-- private halves are stored only sealed under the content master.

CREATE TABLE federation_content_kem_identity (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64 TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64 TEXT NOT NULL,
    content_x25519_privkey_sealed_b64 TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
