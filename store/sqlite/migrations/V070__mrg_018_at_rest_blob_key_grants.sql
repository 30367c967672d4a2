-- Per-recipient wraps of an invisible-encrypted blob's data-encryption key, and this node's
-- content-at-rest master that the self-retention wraps use.
--
-- Wrapped keys are text (base64 of the wrap). 'x25519_mlkem768_aes256_gcm_hkdf_sha256' is a
-- version-2 recipient wrap, 'aes256_gcm_content_master' a wrap under the content master.
-- recipient_key_id has no foreign key: the self-retention row names no key, and a grant stays
-- valid after its recipient key is revoked.

CREATE TABLE federation_blob_key_grants (
    at_rest_sha256 BLOB NOT NULL CHECK (length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN (
        'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'aes256_gcm_content_master'
    )),
    wrapped_dek TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX federation_blob_key_grants_by_scope_recipient
    ON federation_blob_key_grants (cohort_scope, recipient_key_id);
CREATE INDEX federation_blob_key_grants_by_recipient
    ON federation_blob_key_grants (recipient_key_id);

-- A single row (id 0), created on first use and never replaced. 'software' keeps the key in
-- master_key_b64; 'hardware' keeps it NULL and the descriptor names the hardware-held key.
CREATE TABLE federation_content_master (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
