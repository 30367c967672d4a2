-- Per-recipient wraps of an invisible-encrypted blob's data-encryption key, and this node's
-- content-at-rest master that the self-retention wraps use.
--
-- Wrapped keys are text (base64 of the wrap). 'x25519_mlkem768_aes256_gcm_hkdf_sha256' is a
-- version-2 recipient wrap, 'aes256_gcm_content_master' a wrap under the content master.
-- recipient_key_id has no foreign key: the self-retention row names no key, and a grant stays
-- valid after its recipient key is revoked.
--
-- The content master is one row (id 0), created on first use and never replaced: "software"
-- carries its key bytes in base64, "hardware" only the descriptor of its hardware-rooted
-- derivation.

CREATE TABLE IF NOT EXISTS fenralens.federation_blob_key_grants (
    at_rest_sha256 BYTEA NOT NULL,
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL,
    wrapped_dek TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (at_rest_sha256, recipient_key_id),
    CONSTRAINT federation_blob_key_grants_sha256_length CHECK (octet_length(at_rest_sha256) = 32),
    CONSTRAINT federation_blob_key_grants_wrap_algorithm
        CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256',
                                  'aes256_gcm_content_master'))
);

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_scope_recipient
    ON fenralens.federation_blob_key_grants (cohort_scope, recipient_key_id);
CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_recipient
    ON fenralens.federation_blob_key_grants (recipient_key_id);

CREATE TABLE IF NOT EXISTS fenralens.federation_content_master (
    id INTEGER PRIMARY KEY,
    key_kind TEXT NOT NULL,
    master_key_b64 TEXT,
    descriptor TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT federation_content_master_single_row CHECK (id = 0),
    CONSTRAINT federation_content_master_key_kind_check
        CHECK (key_kind IN ('software', 'hardware'))
);
