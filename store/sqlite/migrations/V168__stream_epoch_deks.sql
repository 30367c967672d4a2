-- The data-encryption key of each self or family stream epoch (its owner, scope, group, this
-- node's self-retention wrap and its closed and terminated instants), and the per-recipient
-- version-2 wraps of those keys by sealer.

CREATE TABLE federation_stream_deks (
    stream_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    owner_key_id TEXT NOT NULL,
    cohort_scope TEXT NOT NULL CHECK (cohort_scope IN ('self', 'family')),
    group_key_id TEXT NOT NULL,
    self_retention_wrap TEXT NOT NULL,
    minted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    closed_at TEXT,
    terminated_at TEXT,
    key_grant_emitted_at TEXT,
    PRIMARY KEY (stream_id, epoch)
);

CREATE TABLE federation_stream_dek_grants (
    stream_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    sealer_key_id TEXT NOT NULL,
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL
        CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256')),
    wrapped_dek TEXT NOT NULL,
    cohort_scope TEXT NOT NULL CHECK (cohort_scope IN ('self', 'family')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (stream_id, epoch, sealer_key_id, recipient_key_id)
);

CREATE INDEX federation_stream_dek_grants_recipient
    ON federation_stream_dek_grants (recipient_key_id, cohort_scope);
