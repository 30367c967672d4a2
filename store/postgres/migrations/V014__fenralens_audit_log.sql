-- The per-tenant audit hash chain. A row is written only after its hash, signature and link
-- were checked, so signature_verified is always TRUE; content_hash is an optional claim key
-- that recording leaves NULL. action_type is limited to the audit vocabulary; the constraint is
-- NOT VALID so rows written before it are not re-checked.
CREATE TABLE IF NOT EXISTS fenralens.audit_log (
    entry_id UUID PRIMARY KEY,
    sequence_number BIGINT NOT NULL CHECK (sequence_number >= 1),
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    prev_hash BYTEA NOT NULL,
    entry_hash BYTEA NOT NULL,
    recorded_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL,
    content_hash BYTEA,
    CONSTRAINT audit_log_content_hash_key UNIQUE (content_hash),
    UNIQUE (tenant_id, sequence_number)
);
CREATE INDEX IF NOT EXISTS audit_log_tenant_seq ON fenralens.audit_log (tenant_id, sequence_number);
CREATE INDEX IF NOT EXISTS audit_log_subject ON fenralens.audit_log (subject_kind, subject_id);
CREATE INDEX IF NOT EXISTS audit_log_actor ON fenralens.audit_log (actor_id);
CREATE INDEX IF NOT EXISTS audit_log_recorded_at ON fenralens.audit_log (recorded_at);
CREATE INDEX IF NOT EXISTS audit_log_action_type ON fenralens.audit_log (action_type);
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'audit_log_action_type_check') THEN
        ALTER TABLE fenralens.audit_log ADD CONSTRAINT audit_log_action_type_check CHECK (
            action_type IN (
                'handler_action_speak', 'handler_action_memorize', 'handler_action_recall',
                'handler_action_forget', 'handler_action_tool', 'handler_action_defer',
                'handler_action_reject', 'handler_action_ponder', 'handler_action_observe',
                'handler_action_task_complete', 'system_event', 'security_event', 'config_change',
                'service_lifecycle', 'error_event', 'wallet_funds_received', 'wallet_funds_sent',
                'wallet_transfer_failed', 'wallet_swap_completed', 'wallet_swap_failed',
                'wallet_security_event', 'trust_granted', 'trust_revoked', 'consent_event',
                'wisdom_based_deferral')) NOT VALID;
    END IF;
END
$$;
