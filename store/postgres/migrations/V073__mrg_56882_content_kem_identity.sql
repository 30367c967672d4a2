-- This node's content-encryption key pair (X25519 and ML-KEM-768), minted fresh at the first
-- call and never derived from the signing or transport keys; peers wrap keys to its public
-- halves. One row (id 0): the insert does nothing on conflict and the stored pair is read
-- back, because minting again would orphan every grant already wrapped to the old keys. The
-- private halves are stored only sealed under the content master.

CREATE TABLE IF NOT EXISTS fenralens.federation_content_kem_identity (
    id INTEGER PRIMARY KEY,
    key_kind TEXT NOT NULL,
    content_x25519_pubkey_b64 TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64 TEXT NOT NULL,
    content_x25519_privkey_sealed_b64 TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT federation_content_kem_identity_single_row CHECK (id = 0),
    CONSTRAINT federation_content_kem_identity_key_kind_check
        CHECK (key_kind IN ('software', 'hardware'))
);
