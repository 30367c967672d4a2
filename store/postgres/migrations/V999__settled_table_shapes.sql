-- Tables that lower versions shipped in an unsettled form, brought to their final shape: index
-- names, a missing partial predicate, three lookup indexes, a narrower column type, a default
-- and the catalog comments that describe what the tables hold. No row changes value; the
-- location-proof table is rewritten once by the type change (an ACCESS EXCLUSIVE lock for the
-- length of that rewrite).

-- ---- identity occurrences -------------------------------------------------------------------

-- The per-occurrence lookups: every binding, and the bindings without an end (the predicate
-- cannot name the present instant, so "live" in the index means valid_until IS NULL).
ALTER INDEX IF EXISTS fenralens.federation_identity_occurrences_by_occurrence
    RENAME TO federation_identity_occurrences_by_occurrence_all;
ALTER INDEX IF EXISTS fenralens.federation_identity_occurrences_by_occurrence_indefinite
    RENAME TO federation_identity_occurrences_by_occurrence_live;

-- ---- location proofs ------------------------------------------------------------------------

-- An H3 resolution is 0 to 15; the range check carries over to the narrower type unchanged.
-- Readers select the column as int4.
ALTER TABLE fenralens.federation_location_proofs
    ALTER COLUMN cell_resolution TYPE SMALLINT;

-- ---- graph memory and telemetry -------------------------------------------------------------

-- "Latest summary at level X for metric Y". The period start stays text: a cast to a timestamp
-- is not immutable, and the writer's normalized RFC 3339 texts sort in time order.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period ON ruvevavuza.nodes (
    node_type,
    consolidation_level,
    (attributes ->> 'metric_name'),
    (attributes ->> 'period_start') DESC
) WHERE node_type = 'tsdb_summary';

-- An observation written without labels holds the empty label set, never JSON null. Rows
-- already stored keep what they hold.
ALTER TABLE ruvevavuza.telemetry_metrics ALTER COLUMN labels SET DEFAULT '{}'::jsonb;

-- The expiry index under its settled name (V562 created it as telemetry_expiry).
DO $$
BEGIN
    IF to_regclass('ruvevavuza.telemetry_expiry') IS NOT NULL THEN
        ALTER INDEX ruvevavuza.telemetry_expiry RENAME TO telemetry_expires;
    ELSIF to_regclass('ruvevavuza.telemetry_expires') IS NULL THEN
        CREATE INDEX telemetry_expires ON ruvevavuza.telemetry_metrics (expires_at);
    END IF;
END
$$;

-- The stale-lock sweep.
CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at
    ON ruvevavuza.consolidation_locks (locked_at);
COMMENT ON TABLE ruvevavuza.consolidation_locks IS
    'One rollup lock per (period_start, tenant_id), taken by an insert that does nothing on '
    'conflict and deleted by its holder when done. A lock whose locked_at is more than one hour '
    'old is stale: the next worker that contends for it takes it over.';

-- ---- secrets store --------------------------------------------------------------------------

-- Only secrets that came from a message are looked up by it.
DROP INDEX IF EXISTS fenralens_secrets.secrets_source_message;
CREATE INDEX IF NOT EXISTS secrets_source_message ON fenralens_secrets.secrets (source_message_id)
    WHERE source_message_id IS NOT NULL;

ALTER INDEX IF EXISTS fenralens_secrets.access_log_secret RENAME TO access_log_secret_uuid;
ALTER INDEX IF EXISTS fenralens_secrets.access_log_trace RENAME TO access_log_trace_id;

COMMENT ON TABLE fenralens_secrets.secrets IS
    'Secrets found in the agent''s messages, encrypted at rest (AES-256-GCM, tag appended) under '
    'the master key named by encryption_key_ref. No plaintext is ever stored.';
COMMENT ON COLUMN fenralens_secrets.secrets.content_hmac IS
    'HMAC-SHA-256 of the plaintext under the active master key: a second writer of the same '
    'secret meets the unique constraint and takes the stored secret_uuid. NULL on rows of the '
    'plain store path; rotation of the master key resets the deduplication.';
COMMENT ON TABLE fenralens_secrets.access_log IS
    'Append-only trail of every operation of the secrets service, in log_id order.';
COMMENT ON TABLE fenralens_secrets.master_key_meta IS
    'The master-key lifecycle without key material: staged (activated_at NULL), active '
    '(activated_at set, deactivated_at NULL), retired (deactivated_at set, rotated_to names the '
    'successor).';
COMMENT ON INDEX fenralens_secrets.master_key_one_active IS
    'At most one active master key: a concurrent first activation that loses fails here at '
    'commit, and the rotating service reads the winner back.';
COMMENT ON TABLE fenralens_secrets.filter_config IS
    'The secret-pattern catalog configuration, global or per deployment; version rises by one on '
    'every update.';

-- ---- agent tasks, thoughts, tickets and certificates ----------------------------------------

COMMENT ON TABLE fenralens.tasks IS
    'The agent''s tasks per occurrence. A second task of one occurrence whose context carries '
    'the same correlation_id is refused by tasks_correlation_id_unique.';
COMMENT ON COLUMN fenralens.tasks.status IS
    'A closed set, a superset of the agent''s own task statuses; cancelled is the store''s own '
    'word. The set only grows.';
COMMENT ON TABLE fenralens.thoughts IS
    'The agent''s thoughts. Deleting a task deletes its thoughts; a thought tree is deleted '
    'leaves first (parent_thought_id does not cascade).';
COMMENT ON TABLE fenralens.tickets IS
    'Work items, keyed by ticket_id, without foreign keys. proposed: proposed by an agent and not '
    'yet authorized; blocked: authorized and stuck. agent_occurrence_id __shared__ marks '
    'cross-occurrence work.';
COMMENT ON TABLE fenralens.wa_cert IS
    'The wise-authority certificate directory; jwt_kid is the token-verification lookup and is '
    'unique.';
