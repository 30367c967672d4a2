-- The per-tenant audit hash chain. A row is written only after its hash, signature and link
-- were checked, so signature_verified is always 1; content_hash is an optional claim key that
-- recording leaves NULL. No CHECK on action_type: SQLite stores any action token.
CREATE TABLE IF NOT EXISTS fenralens_audit_log (
    entry_id TEXT PRIMARY KEY,
    sequence_number INTEGER NOT NULL CHECK (sequence_number >= 1),
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    prev_hash BLOB NOT NULL,
    entry_hash BLOB NOT NULL,
    recorded_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL,
    content_hash BLOB,
    UNIQUE (tenant_id, sequence_number)
);
CREATE UNIQUE INDEX IF NOT EXISTS audit_log_content_hash_key ON fenralens_audit_log (content_hash)
    WHERE content_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS audit_log_tenant_seq ON fenralens_audit_log (tenant_id, sequence_number);
CREATE INDEX IF NOT EXISTS audit_log_subject ON fenralens_audit_log (subject_kind, subject_id);
CREATE INDEX IF NOT EXISTS audit_log_actor ON fenralens_audit_log (actor_id);
CREATE INDEX IF NOT EXISTS audit_log_recorded_at ON fenralens_audit_log (recorded_at);
CREATE INDEX IF NOT EXISTS audit_log_action_type ON fenralens_audit_log (action_type);
