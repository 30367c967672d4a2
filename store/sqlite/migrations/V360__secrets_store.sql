-- The encrypted secrets store: sealed secrets, their append-only access log, the lifecycle of
-- the master keys they are sealed under, and the detection catalog. Key bytes are never stored.
--
-- SQLite 3.40 has no 'subsec' modifier: strftime's %f writes the same milliseconds form.

CREATE TABLE fenralens_secrets_master_key_meta (
    key_ref        TEXT PRIMARY KEY,
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    descriptor     TEXT,
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    activated_at   TEXT,
    deactivated_at TEXT,
    rotated_to     TEXT REFERENCES fenralens_secrets_master_key_meta (key_ref)
);
CREATE INDEX master_key_active ON fenralens_secrets_master_key_meta (activated_at)
    WHERE deactivated_at IS NULL;
-- At most one active key: a second activation fails with a unique violation.
CREATE UNIQUE INDEX master_key_one_active ON fenralens_secrets_master_key_meta ((1))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;

CREATE TABLE fenralens_secrets_secrets (
    secret_uuid                  TEXT PRIMARY KEY,
    encrypted_value              BLOB NOT NULL,
    encryption_key_ref           TEXT NOT NULL,
    salt                         BLOB NOT NULL,
    nonce                        BLOB NOT NULL,
    description                  TEXT NOT NULL,
    sensitivity_level            TEXT NOT NULL
        CHECK (sensitivity_level IN ('low', 'medium', 'high', 'critical')),
    detected_pattern             TEXT NOT NULL,
    context_hint                 TEXT,
    created_at                   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_accessed                TEXT,
    access_count                 INTEGER NOT NULL DEFAULT 0,
    source_message_id            TEXT,
    auto_decapsulate_for_actions TEXT NOT NULL DEFAULT '[]',
    manual_access_only           INTEGER NOT NULL DEFAULT 0,
    record_schema_version        TEXT NOT NULL DEFAULT '1.0',
    content_hmac                 BLOB
);
-- One row per plaintext under one master key: the claim paths race on this index.
CREATE UNIQUE INDEX secrets_content_hmac_key ON fenralens_secrets_secrets (content_hmac)
    WHERE content_hmac IS NOT NULL;
CREATE INDEX secrets_created_at ON fenralens_secrets_secrets (created_at);
CREATE INDEX secrets_sensitivity ON fenralens_secrets_secrets (sensitivity_level);
CREATE INDEX secrets_pattern ON fenralens_secrets_secrets (detected_pattern);
CREATE INDEX secrets_source_message ON fenralens_secrets_secrets (source_message_id);

CREATE TABLE fenralens_secrets_access_log (
    log_id      INTEGER PRIMARY KEY AUTOINCREMENT,
    secret_uuid TEXT,
    accessor    TEXT NOT NULL,
    operation   TEXT NOT NULL CHECK (operation IN ('store', 'retrieve', 'recall', 'forget',
                                                   'encrypt', 'decrypt', 'reencrypt', 'rotate')),
    action_type TEXT,
    purpose     TEXT,
    success     INTEGER NOT NULL,
    error       TEXT,
    trace_id    TEXT,
    thought_id  TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX access_log_secret ON fenralens_secrets_access_log (secret_uuid)
    WHERE secret_uuid IS NOT NULL;
CREATE INDEX access_log_accessor ON fenralens_secrets_access_log (accessor);
CREATE INDEX access_log_created_at ON fenralens_secrets_access_log (created_at);
CREATE INDEX access_log_trace ON fenralens_secrets_access_log (trace_id)
    WHERE trace_id IS NOT NULL;

CREATE TABLE fenralens_secrets_filter_config (
    config_id    TEXT PRIMARY KEY,
    config_value TEXT NOT NULL,
    version      INTEGER NOT NULL DEFAULT 1,
    updated_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_by   TEXT NOT NULL
);
