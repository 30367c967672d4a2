-- The current binding of an identity to each of its occurrences (devices and agents), one row
-- per binding: the latest admitted assertion. The signature container columns are NULL on a
-- trusted-local row and keep a signed row's envelope as its exact text. admitted_at is this
-- node's serve position of the row.

CREATE TABLE IF NOT EXISTS fenralens.federation_identity_occurrences (
    identity_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    device_class TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    pubkey_x25519_base64 TEXT,
    pubkey_ml_kem_768_base64 TEXT,
    transport_binding TEXT,
    attesting_key_id TEXT,
    signed_envelope TEXT,
    signature TEXT,
    admitted_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON fenralens.federation_identity_occurrences (identity_key_id);
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence
    ON fenralens.federation_identity_occurrences (occurrence_key_id);
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_indefinite
    ON fenralens.federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_admitted
    ON fenralens.federation_identity_occurrences (admitted_at, identity_key_id,
                                                  occurrence_key_id);
