-- The encrypted secrets store in schema fenralens_secrets (created by V010): sealed secrets,
-- their append-only access log, the lifecycle of the master keys they are sealed under, and the
-- detection catalog. Key bytes are never stored.

CREATE TABLE fenralens_secrets.master_key_meta (
    key_ref        TEXT PRIMARY KEY,
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    descriptor     TEXT,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    activated_at   TIMESTAMPTZ,
    deactivated_at TIMESTAMPTZ,
    rotated_to     TEXT REFERENCES fenralens_secrets.master_key_meta (key_ref)
);
CREATE INDEX master_key_active ON fenralens_secrets.master_key_meta (activated_at)
    WHERE deactivated_at IS NULL;
-- At most one active key, across every process sharing the database.
CREATE UNIQUE INDEX master_key_one_active ON fenralens_secrets.master_key_meta ((TRUE))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;

CREATE TABLE fenralens_secrets.secrets (
    secret_uuid                  UUID CONSTRAINT secrets_pkey PRIMARY KEY,
    encrypted_value              BYTEA NOT NULL,
    encryption_key_ref           TEXT NOT NULL,
    salt                         BYTEA NOT NULL,
    nonce                        BYTEA NOT NULL,
    description                  TEXT NOT NULL,
    sensitivity_level            TEXT NOT NULL
        CHECK (sensitivity_level IN ('low', 'medium', 'high', 'critical')),
    detected_pattern             TEXT NOT NULL,
    context_hint                 TEXT,
    created_at                   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_accessed                TIMESTAMPTZ,
    access_count                 BIGINT NOT NULL DEFAULT 0,
    source_message_id            TEXT,
    auto_decapsulate_for_actions TEXT[] NOT NULL DEFAULT '{}',
    manual_access_only           BOOLEAN NOT NULL DEFAULT FALSE,
    record_schema_version        TEXT NOT NULL DEFAULT '1.0',
    -- One row per plaintext under one master key: the claim paths race on this constraint.
    content_hmac                 BYTEA CONSTRAINT secrets_content_hmac_key UNIQUE
);
CREATE INDEX secrets_created_at ON fenralens_secrets.secrets (created_at);
CREATE INDEX secrets_sensitivity ON fenralens_secrets.secrets (sensitivity_level);
CREATE INDEX secrets_pattern ON fenralens_secrets.secrets (detected_pattern);
CREATE INDEX secrets_source_message ON fenralens_secrets.secrets (source_message_id);

CREATE TABLE fenralens_secrets.access_log (
    log_id      BIGSERIAL PRIMARY KEY,
    secret_uuid UUID,
    accessor    TEXT NOT NULL,
    operation   TEXT NOT NULL CHECK (operation IN ('store', 'retrieve', 'recall', 'forget',
                                                   'encrypt', 'decrypt', 'reencrypt', 'rotate')),
    action_type TEXT,
    purpose     TEXT,
    success     BOOLEAN NOT NULL,
    error       TEXT,
    trace_id    TEXT,
    thought_id  TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX access_log_secret ON fenralens_secrets.access_log (secret_uuid)
    WHERE secret_uuid IS NOT NULL;
CREATE INDEX access_log_accessor ON fenralens_secrets.access_log (accessor);
CREATE INDEX access_log_created_at ON fenralens_secrets.access_log (created_at);
CREATE INDEX access_log_trace ON fenralens_secrets.access_log (trace_id)
    WHERE trace_id IS NOT NULL;

CREATE TABLE fenralens_secrets.filter_config (
    config_id    TEXT PRIMARY KEY,
    config_value JSONB NOT NULL,
    version      INTEGER NOT NULL DEFAULT 1,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_by   TEXT NOT NULL
);
