-- Agent reasoning traces: one row per event (trace_events), one row per LLM call made while
-- reasoning (trace_llm_calls), and the classical verification keys of agents
-- (accord_public_keys). The schema fenralens holds almost every table of the store.
--
-- Both trace tables are written here in their final shape as ordinary tables; the versions that
-- later added their columns and indexes carry no statements. They are never time-partitioned:
-- V082 only converts a table that an operator turned into a partitioned one by hand.

CREATE SCHEMA IF NOT EXISTS fenralens;

CREATE TABLE IF NOT EXISTS fenralens.trace_events (
    event_id BIGSERIAL NOT NULL,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    step_point TEXT,
    event_type TEXT NOT NULL,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TIMESTAMPTZ NOT NULL,
    agent_name TEXT,
    agent_id_hash TEXT,
    cognitive_state TEXT,
    trace_level TEXT NOT NULL,
    payload JSONB NOT NULL,
    cost_llm_calls INTEGER,
    cost_tokens INTEGER,
    cost_usd DOUBLE PRECISION,
    signature TEXT,
    signing_key_id TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT false,
    schema_version TEXT,
    pii_scrubbed BOOLEAN NOT NULL DEFAULT false,
    audit_sequence_number BIGINT,
    audit_entry_hash TEXT,
    audit_signature TEXT,
    original_content_hash TEXT,
    scrub_signature TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    agent_role TEXT,
    agent_template TEXT,
    deployment_domain TEXT,
    deployment_type TEXT,
    deployment_region TEXT,
    deployment_trust_mode TEXT,
    extracted_features JSONB,
    classifications JSONB,
    pipeline_metadata JSONB,
    verification_source TEXT NOT NULL DEFAULT 'persist'
        CHECK (verification_source IN ('persist', 'edge')),
    cohort_scope TEXT NOT NULL DEFAULT 'federation',
    cohort_target_id TEXT,
    pqc_key_id TEXT,
    shard_key SMALLINT,
    scrub_ner_ran BOOLEAN,
    scrub_applied_trace_level TEXT,
    scrub_model_digest TEXT,
    admitted_at TIMESTAMPTZ,
    PRIMARY KEY (event_id, ts),
    CONSTRAINT trace_events_cohort_scope_closed_set CHECK (cohort_scope IN
        ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'))
);

-- The sole dedup guard: the ingest names exactly these seven columns as its conflict target.
-- shard_key leads so that concurrent inserts spread over 64 subtrees; ts is in the key but not
-- in the shard, so a true duplicate always lands in the same shard.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup_sharded ON fenralens.trace_events
    (shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
-- Work list of the shard backfill that the migration phase runs; empty once it has run.
CREATE INDEX IF NOT EXISTS trace_events_shard_backfill ON fenralens.trace_events (event_id)
    WHERE shard_key IS NULL;

CREATE INDEX IF NOT EXISTS trace_events_journey ON fenralens.trace_events (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_agent_ts ON fenralens.trace_events (agent_name, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_type_ts ON fenralens.trace_events (event_type, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_audit_seq ON fenralens.trace_events
    (audit_sequence_number) WHERE audit_sequence_number IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_scrub_key ON fenralens.trace_events
    (scrub_key_id, ts DESC) WHERE scrub_signature IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_deployment_domain ON fenralens.trace_events
    (deployment_domain, ts DESC) WHERE deployment_domain IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_deployment_type ON fenralens.trace_events
    (deployment_type, ts DESC) WHERE deployment_type IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_agent_role ON fenralens.trace_events
    (agent_role, ts DESC) WHERE agent_role IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_deployment_trust_mode ON fenralens.trace_events
    (deployment_trust_mode, ts DESC) WHERE deployment_trust_mode IS NOT NULL;

-- (column = value, ts in a window) filters of the analytics become range scans.
CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts ON fenralens.trace_events
    (agent_id_hash, ts);
CREATE INDEX IF NOT EXISTS trace_events_domain_ts ON fenralens.trace_events
    (deployment_domain, ts);

-- One covering index per scored scalar. The scalar is a trailing key column because an INCLUDE
-- list cannot hold expressions; a query runs index-only only when it writes the expression
-- exactly as here.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma ON fenralens.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name,
     ((payload->>'csdma_plausibility_score')::float8))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'csdma_plausibility_score';
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma ON fenralens.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name,
     ((payload->>'dsdma_domain_alignment')::float8))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'dsdma_domain_alignment';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff ON fenralens.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_k_eff')::float8))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_k_eff';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr ON fenralens.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name,
     ((payload->>'idma_correlation_risk')::float8))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_correlation_risk';

CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary ON fenralens.trace_events
    (trace_id, ts) INCLUDE (event_type, agent_id_hash, cost_usd);
CREATE INDEX IF NOT EXISTS idx_trace_events_v060_repository_stats ON fenralens.trace_events
    (cohort_scope, cohort_target_id, ts, deployment_domain)
    INCLUDE (trace_id, agent_id_hash, scrub_key_id);
CREATE INDEX IF NOT EXISTS trace_events_pqc_key ON fenralens.trace_events (pqc_key_id, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_scrub_treatment ON fenralens.trace_events
    (scrub_applied_trace_level, scrub_model_digest, ts DESC) WHERE scrub_ner_ran IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_admitted_at ON fenralens.trace_events
    (admitted_at DESC) WHERE admitted_at IS NOT NULL;

COMMENT ON COLUMN fenralens.trace_events.extracted_features IS
    'Post-ingest pipeline output: the typed features. NULL means no pipeline ran.';
COMMENT ON COLUMN fenralens.trace_events.classifications IS
    'Post-ingest pipeline output: per component, the list of content-class matches (a list of lists).';
COMMENT ON COLUMN fenralens.trace_events.pipeline_metadata IS
    'Post-ingest pipeline output: stages executed, per-stage timings and the reference to the pipeline sidecar.';
COMMENT ON COLUMN fenralens.trace_events.verification_source IS
    'Who established the trace''s authenticity: persist (this store verified it) or edge (an upstream verifier attested the batch).';
COMMENT ON COLUMN fenralens.trace_events.cohort_scope IS
    'The row''s visibility axis, one of the seven cohort-scope words.';
COMMENT ON COLUMN fenralens.trace_events.cohort_target_id IS
    'The scope target: the family or community the producer routed to, or for self the owner identity resolved from the verified signer at write; NULL for the broad tiers.';

-- One row per LLM call, linked to its parent event by value (no foreign key).
CREATE TABLE IF NOT EXISTS fenralens.trace_llm_calls (
    call_id BIGSERIAL NOT NULL,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    parent_event_id BIGINT,
    parent_event_type TEXT,
    parent_attempt_index INTEGER,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TIMESTAMPTZ NOT NULL,
    duration_ms DOUBLE PRECISION,
    handler_name TEXT,
    service_name TEXT,
    model TEXT,
    base_url TEXT,
    response_model TEXT,
    prompt_tokens INTEGER,
    completion_tokens INTEGER,
    prompt_bytes INTEGER,
    completion_bytes INTEGER,
    cost_usd DOUBLE PRECISION,
    status TEXT,
    error_class TEXT,
    attempt_count INTEGER,
    retry_count INTEGER,
    prompt_hash TEXT,
    prompt TEXT,
    response_text TEXT,
    PRIMARY KEY (call_id, ts)
);

CREATE INDEX IF NOT EXISTS trace_llm_calls_thought ON fenralens.trace_llm_calls (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_parent ON fenralens.trace_llm_calls (parent_event_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_model_ts ON fenralens.trace_llm_calls (model, ts DESC);
-- Failures and NULL statuses only.
CREATE INDEX IF NOT EXISTS trace_llm_calls_status_ts ON fenralens.trace_llm_calls
    (status, ts DESC) WHERE status IS DISTINCT FROM 'ok';

-- Agent verification keys by id (Ed25519 only), with rotation-audit columns.
CREATE TABLE IF NOT EXISTS fenralens.accord_public_keys (
    key_id TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm TEXT,
    description TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ,
    revoked_at TIMESTAMPTZ,
    revoked_reason TEXT,
    added_by TEXT
);
