-- Agent reasoning traces: one row per component event, the LLM calls made inside a thought, and
-- the public keys that verify accord-signed material.
--
-- trace_events is written here in its final shape; the versions that later added its columns and
-- indexes carry no statements.

CREATE TABLE trace_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    step_point TEXT,
    event_type TEXT NOT NULL,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    agent_name TEXT,
    agent_id_hash TEXT,
    cognitive_state TEXT,
    trace_level TEXT NOT NULL,
    payload TEXT NOT NULL,
    cost_llm_calls INTEGER,
    cost_tokens INTEGER,
    cost_usd REAL,
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    schema_version TEXT,
    pii_scrubbed INTEGER NOT NULL DEFAULT 0,
    audit_sequence_number INTEGER,
    audit_entry_hash TEXT,
    audit_signature TEXT,
    original_content_hash TEXT,
    scrub_signature TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    agent_role TEXT,
    agent_template TEXT,
    deployment_domain TEXT,
    deployment_type TEXT,
    deployment_region TEXT,
    deployment_trust_mode TEXT,
    extracted_features TEXT,
    classifications TEXT,
    pipeline_metadata TEXT,
    verification_source TEXT NOT NULL DEFAULT 'persist'
        CHECK (verification_source IN ('persist', 'edge')),
    cohort_scope TEXT NOT NULL DEFAULT 'federation',
    cohort_target_id TEXT,
    pqc_key_id TEXT,
    shard_key INTEGER,
    scrub_ner_ran INTEGER,
    scrub_applied_trace_level TEXT,
    scrub_model_digest TEXT,
    admitted_at TEXT
);

-- The dedup key. shard_key (0..63) leads so that concurrent ingest spreads over 64 subtrees; it
-- is a function of the other key columns except ts, so a true duplicate still collides.
CREATE UNIQUE INDEX trace_events_dedup_sharded ON trace_events (
    shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts
);
CREATE INDEX trace_events_shard_backfill ON trace_events (event_id) WHERE shard_key IS NULL;
-- Serves the batch insert's probe of the latest admission instant.
CREATE INDEX trace_events_admitted_at ON trace_events (admitted_at DESC)
    WHERE admitted_at IS NOT NULL;
CREATE INDEX trace_events_pqc_key ON trace_events (pqc_key_id, ts DESC);
CREATE INDEX trace_events_scrub_treatment
    ON trace_events (scrub_applied_trace_level, scrub_model_digest, ts DESC)
    WHERE scrub_ner_ran IS NOT NULL;
CREATE INDEX idx_trace_events_v060_repository_stats
    ON trace_events (cohort_scope, cohort_target_id, ts, deployment_domain, trace_id);
CREATE INDEX trace_events_an_trace_summary
    ON trace_events (trace_id, ts, event_type, agent_id_hash, cost_usd);
CREATE INDEX trace_events_an_idma_corr ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name,
    json_extract(payload, '$.idma_correlation_risk')
) WHERE event_type = 'IDMA_RESULT'
    AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL;
CREATE INDEX trace_events_an_idma_keff ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_k_eff')
) WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL;
CREATE INDEX trace_events_an_dsdma ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name,
    json_extract(payload, '$.dsdma_domain_alignment')
) WHERE event_type = 'DMA_RESULTS'
    AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL;
CREATE INDEX trace_events_an_csdma ON trace_events (
    deployment_domain, ts, agent_id_hash, agent_name,
    json_extract(payload, '$.csdma_plausibility_score')
) WHERE event_type = 'DMA_RESULTS'
    AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL;
CREATE INDEX trace_events_domain_ts ON trace_events (deployment_domain, ts);
CREATE INDEX trace_events_agenthash_ts ON trace_events (agent_id_hash, ts);
CREATE INDEX trace_events_deployment_trust_mode ON trace_events (deployment_trust_mode, ts DESC)
    WHERE deployment_trust_mode IS NOT NULL;
CREATE INDEX trace_events_agent_role ON trace_events (agent_role, ts DESC)
    WHERE agent_role IS NOT NULL;
CREATE INDEX trace_events_deployment_type ON trace_events (deployment_type, ts DESC)
    WHERE deployment_type IS NOT NULL;
CREATE INDEX trace_events_deployment_domain ON trace_events (deployment_domain, ts DESC)
    WHERE deployment_domain IS NOT NULL;
CREATE INDEX trace_events_scrub_key ON trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;
CREATE INDEX trace_events_audit_seq ON trace_events (audit_sequence_number)
    WHERE audit_sequence_number IS NOT NULL;
CREATE INDEX trace_events_type_ts ON trace_events (event_type, ts DESC);
CREATE INDEX trace_events_agent_ts ON trace_events (agent_name, ts DESC);
CREATE INDEX trace_events_journey ON trace_events (thought_id, ts);

-- SQLite cannot put this CHECK on a table that already has rows, so triggers guard the word.
CREATE TRIGGER trace_events_cohort_scope_insert_check
BEFORE INSERT ON trace_events
WHEN NEW.cohort_scope NOT IN
    ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE TRIGGER trace_events_cohort_scope_update_check
BEFORE UPDATE ON trace_events
WHEN NEW.cohort_scope NOT IN
    ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE TABLE trace_llm_calls (
    call_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    parent_event_id INTEGER,
    parent_event_type TEXT,
    parent_attempt_index INTEGER,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    duration_ms REAL,
    handler_name TEXT,
    service_name TEXT,
    model TEXT,
    base_url TEXT,
    response_model TEXT,
    prompt_tokens INTEGER,
    completion_tokens INTEGER,
    prompt_bytes INTEGER,
    completion_bytes INTEGER,
    cost_usd REAL,
    status TEXT,
    error_class TEXT,
    attempt_count INTEGER,
    retry_count INTEGER,
    prompt_hash TEXT,
    prompt TEXT,
    response_text TEXT
);

CREATE INDEX trace_llm_calls_status_ts ON trace_llm_calls (status, ts DESC)
    WHERE status IS NOT 'ok';
CREATE INDEX trace_llm_calls_model_ts ON trace_llm_calls (model, ts DESC);
CREATE INDEX trace_llm_calls_parent ON trace_llm_calls (parent_event_id);
CREATE INDEX trace_llm_calls_thought ON trace_llm_calls (thought_id, ts);

CREATE TABLE accord_public_keys (
    key_id TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm TEXT,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    revoked_at TEXT,
    revoked_reason TEXT,
    added_by TEXT
);
