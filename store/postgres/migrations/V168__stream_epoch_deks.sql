-- The data-encryption key of each self or family stream epoch (its owner, scope, group, this
-- node's self-retention wrap and its closed and terminated instants), and the per-recipient
-- version-2 wraps of those keys by sealer.

CREATE TABLE IF NOT EXISTS fenralens.federation_stream_deks (
    stream_id TEXT NOT NULL,
    epoch BIGINT NOT NULL,
    owner_key_id TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    group_key_id TEXT NOT NULL,
    self_retention_wrap TEXT NOT NULL,
    minted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    closed_at TIMESTAMPTZ,
    terminated_at TIMESTAMPTZ,
    key_grant_emitted_at TIMESTAMPTZ,
    PRIMARY KEY (stream_id, epoch),
    CONSTRAINT federation_stream_deks_epoch_non_negative CHECK (epoch >= 0),
    CONSTRAINT federation_stream_deks_cohort_scope CHECK (cohort_scope IN ('self', 'family'))
);

CREATE TABLE IF NOT EXISTS fenralens.federation_stream_dek_grants (
    stream_id TEXT NOT NULL,
    epoch BIGINT NOT NULL,
    sealer_key_id TEXT NOT NULL,
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL,
    wrapped_dek TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (stream_id, epoch, sealer_key_id, recipient_key_id),
    CONSTRAINT federation_stream_dek_grants_epoch_non_negative CHECK (epoch >= 0),
    CONSTRAINT federation_stream_dek_grants_wrap_algorithm
        CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256')),
    CONSTRAINT federation_stream_dek_grants_cohort_scope CHECK (cohort_scope IN ('self', 'family'))
);

CREATE INDEX IF NOT EXISTS federation_stream_dek_grants_recipient
    ON fenralens.federation_stream_dek_grants (recipient_key_id, cohort_scope);
