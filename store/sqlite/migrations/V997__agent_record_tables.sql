-- The rest of the agent's working records, beside its tasks, thoughts, tickets and certificates:
-- scheduled tasks, deferral reports, feedback mappings, service correlations, maintenance locks,
-- creation ceremonies, continuity records, incidents, per-identity sequences, the occurrence
-- registry and revoked service tokens. Each keeps the agent's own column shape, so its records
-- move here unchanged. Timestamps are text, flags 0 or 1, JSON compact JSON text.
--
-- Every closed vocabulary is a CHECK: an unknown word is refused, never stored. The references
-- to tasks and thoughts do not cascade: a thought still named by a scheduled task, a deferral
-- report or a feedback mapping cannot be deleted, and neither can the task that would take it
-- along.

-- Work that fires later or on a schedule. Status words are upper case; the finished one is
-- COMPLETE.
CREATE TABLE fenralens_scheduled_tasks (
    id                  TEXT PRIMARY KEY,
    name                TEXT NOT NULL,
    goal_description    TEXT NOT NULL,
    status              TEXT NOT NULL
        CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until         TEXT,
    schedule_cron       TEXT,
    trigger_prompt      TEXT NOT NULL,
    origin_thought_id   TEXT NOT NULL,
    created_at          TEXT NOT NULL,
    last_triggered_at   TEXT,
    next_trigger_at     TEXT,
    deferral_count      INTEGER NOT NULL DEFAULT 0 CHECK (deferral_count >= 0),
    deferral_history    TEXT,
    created_by_agent    TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (origin_thought_id) REFERENCES fenralens_thoughts (thought_id)
);
CREATE INDEX scheduled_tasks_origin ON fenralens_scheduled_tasks (origin_thought_id);
CREATE INDEX scheduled_tasks_status_occurrence
    ON fenralens_scheduled_tasks (agent_occurrence_id, status, created_at DESC);
-- The scheduler's tick walks only what may still fire.
CREATE INDEX scheduled_tasks_due ON fenralens_scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');

-- Thoughts deferred to a human; open while resolved_at is NULL.
CREATE TABLE fenralens_deferral_reports (
    message_id       TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL,
    thought_id       TEXT NOT NULL,
    package          TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    resolved_at      TEXT,
    resolution_notes TEXT,
    FOREIGN KEY (task_id) REFERENCES fenralens_tasks (task_id),
    FOREIGN KEY (thought_id) REFERENCES fenralens_thoughts (thought_id)
);
CREATE INDEX deferral_reports_active ON fenralens_deferral_reports (created_at DESC)
    WHERE resolved_at IS NULL;
CREATE INDEX deferral_reports_thought ON fenralens_deferral_reports (thought_id);
CREATE INDEX deferral_reports_task ON fenralens_deferral_reports (task_id);

-- A feedback message and the thought it concerns (NULL until one is resolved against it).
CREATE TABLE fenralens_feedback_mappings (
    feedback_id       TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type     TEXT,
    created_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    FOREIGN KEY (target_thought_id) REFERENCES fenralens_thoughts (thought_id)
);
CREATE INDEX feedback_mappings_type_recent
    ON fenralens_feedback_mappings (feedback_type, created_at DESC)
    WHERE feedback_type IS NOT NULL;
CREATE INDEX feedback_mappings_source_message ON fenralens_feedback_mappings (source_message_id)
    WHERE source_message_id IS NOT NULL;
CREATE INDEX feedback_mappings_thought ON fenralens_feedback_mappings (target_thought_id)
    WHERE target_thought_id IS NOT NULL;

-- Service interactions, metric points, trace spans and log lines in one table, told apart by
-- correlation_type; the metric, span and log columns mean something only for their own kind.
-- parent_span_id is a plain pointer: the parent span may live elsewhere.
CREATE TABLE fenralens_service_correlations (
    correlation_id      TEXT PRIMARY KEY,
    service_type        TEXT NOT NULL,
    handler_name        TEXT NOT NULL,
    action_type         TEXT NOT NULL,
    request_data        TEXT,
    response_data       TEXT,
    status              TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled')),
    created_at          TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at          TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    correlation_type    TEXT NOT NULL DEFAULT 'service_interaction'
        CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')),
    timestamp           TEXT,
    metric_name         TEXT,
    metric_value        REAL,
    log_level           TEXT,
    trace_id            TEXT,
    span_id             TEXT,
    parent_span_id      TEXT,
    tags                TEXT,
    retention_policy    TEXT NOT NULL DEFAULT 'raw'
        CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')),
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);
CREATE INDEX service_correlations_metric_time
    ON fenralens_service_correlations (metric_name, timestamp DESC) WHERE metric_name IS NOT NULL;
CREATE INDEX service_correlations_parent_span ON fenralens_service_correlations (parent_span_id)
    WHERE parent_span_id IS NOT NULL;
CREATE INDEX service_correlations_trace_id ON fenralens_service_correlations (trace_id)
    WHERE trace_id IS NOT NULL;
CREATE INDEX service_correlations_type_time
    ON fenralens_service_correlations (correlation_type, timestamp DESC);
CREATE INDEX service_correlations_service_recency
    ON fenralens_service_correlations (agent_occurrence_id, service_type, updated_at DESC);

-- Named locks any worker may mint. Taking one is a single upsert that wins only while the lock
-- is free or its holder's timeout has passed.
CREATE TABLE fenralens_maintenance_locks (
    lock_key             TEXT PRIMARY KEY,
    locked_by            TEXT,
    locked_at            TEXT,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata             TEXT
);
CREATE INDEX maintenance_locks_active ON fenralens_maintenance_locks (locked_at DESC)
    WHERE locked_by IS NOT NULL;

-- How each agent was created. Written once; only ceremony_status moves. new_agent_id is not
-- unique: a second attempt is a second row.
CREATE TABLE fenralens_creation_ceremonies (
    ceremony_id            TEXT PRIMARY KEY,
    timestamp              TEXT NOT NULL,
    creator_agent_id       TEXT NOT NULL,
    creator_human_id       TEXT NOT NULL,
    wise_authority_id      TEXT NOT NULL,
    new_agent_id           TEXT NOT NULL,
    new_agent_name         TEXT NOT NULL,
    new_agent_purpose      TEXT NOT NULL,
    new_agent_description  TEXT,
    creation_justification TEXT NOT NULL,
    expected_capabilities  TEXT,
    ethical_considerations TEXT NOT NULL,
    template_profile_hash  TEXT,
    ceremony_status        TEXT NOT NULL
        CHECK (ceremony_status IN ('pending', 'in_progress', 'completed', 'failed', 'revoked'))
);
CREATE INDEX creation_ceremonies_timeline ON fenralens_creation_ceremonies (timestamp DESC);
CREATE INDEX creation_ceremonies_wa
    ON fenralens_creation_ceremonies (wise_authority_id, timestamp DESC);
CREATE INDEX creation_ceremonies_creator
    ON fenralens_creation_ceremonies (creator_agent_id, timestamp DESC);
CREATE INDEX creation_ceremonies_new_agent ON fenralens_creation_ceremonies (new_agent_id);

-- What an agent leaves at each shutdown so its next boot can resume, anchored to the graph
-- node that preserves its state (node and scope together name that node).
CREATE TABLE fenralens_continuity_awareness (
    id                        TEXT PRIMARY KEY,
    agent_id                  TEXT NOT NULL,
    shutdown_timestamp        TEXT NOT NULL,
    is_terminal               INTEGER NOT NULL,
    shutdown_reason           TEXT NOT NULL,
    expected_reactivation     TEXT,
    initiated_by              TEXT NOT NULL,
    final_thoughts            TEXT NOT NULL,
    unfinished_tasks          TEXT,
    reactivation_instructions TEXT,
    deferred_goals            TEXT,
    preservation_node_id      TEXT NOT NULL,
    preservation_scope        TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count        INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    FOREIGN KEY (preservation_node_id, preservation_scope)
        REFERENCES ruvevavuza_nodes (node_id, scope)
);
CREATE INDEX continuity_awareness_active_session
    ON fenralens_continuity_awareness (agent_id, shutdown_timestamp DESC) WHERE is_terminal = 0;
CREATE INDEX continuity_awareness_agent_recent
    ON fenralens_continuity_awareness (agent_id, shutdown_timestamp DESC);

-- Incidents per tenant. Severity admits both the syslog ladder and the service-management one,
-- each word stored as written; an open incident matched again raises occurrences instead of
-- gaining a twin. The last eleven columns are forensic detail of the failure.
CREATE TABLE fenralens_incident_records (
    incident_id        TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL
        CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    correlation_keys   TEXT NOT NULL DEFAULT '[]',
    state              TEXT NOT NULL
        CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring')),
    first_seen_at      TEXT NOT NULL,
    last_seen_at       TEXT NOT NULL,
    resolved_at        TEXT,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash   TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    incident_type      TEXT,
    source_component   TEXT,
    handler_name       TEXT,
    exception_type     TEXT,
    stack_trace        TEXT,
    filename           TEXT,
    line_number        INTEGER,
    function_name      TEXT,
    impact             TEXT,
    urgency            TEXT,
    detection_method   TEXT
);
CREATE INDEX incident_records_source_component ON fenralens_incident_records (source_component)
    WHERE source_component IS NOT NULL;
CREATE INDEX incident_records_filename_line ON fenralens_incident_records (filename, line_number)
    WHERE filename IS NOT NULL;
CREATE INDEX incident_first_seen ON fenralens_incident_records (tenant_id, first_seen_at);
CREATE INDEX incident_open_recent ON fenralens_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');

-- One monotonic counter per (identity, stream). next_value is the last value issued; an issuer
-- raises and returns it in one upsert, so concurrent callers get distinct, increasing numbers.
CREATE TABLE fenralens_identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    next_value INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (identity, stream)
);

-- The live occurrences of an identity: live while expires_at is ahead, so a crashed occurrence
-- ages out without deregistering.
CREATE TABLE fenralens_occurrence_registry (
    occurrence_id  TEXT PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    expires_at     TEXT NOT NULL,
    metadata       TEXT
);
CREATE INDEX occurrence_registry_identity_live
    ON fenralens_occurrence_registry (identity, expires_at);

-- Digests of revoked service tokens (never the tokens), with who revoked them and why.
CREATE TABLE fenralens_revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TEXT NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);
