-- The tables the store keeps for the services that share its database, which no lower version
-- shipped: the rest of the agent's working records, the audit archives, the pseudonyms, the
-- ledger and key-escrow indexes, and the consensus substrate of schema doveverer with its two
-- watchers. The store's own operations address none of them; every node offers them so that its
-- consumers meet one schema.
--
-- Every closed vocabulary is a CHECK: an unknown word is refused, never stored. References among
-- the agent's records are checked at commit (deferrable, initially deferred), so one transaction
-- may write a parent and its children in any order.

-- ---- agent records: scheduling, deferrals, feedback, correlations ---------------------------

CREATE TABLE IF NOT EXISTS fenralens.service_correlations (
    correlation_id      TEXT PRIMARY KEY,
    service_type        TEXT NOT NULL,
    handler_name        TEXT NOT NULL,
    action_type         TEXT NOT NULL,
    request_data        JSONB,
    response_data       JSONB,
    status              TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled')),
    created_at          TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at          TIMESTAMPTZ NOT NULL DEFAULT now(),
    correlation_type    TEXT NOT NULL DEFAULT 'service_interaction'
        CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')),
    "timestamp"         TIMESTAMPTZ,
    metric_name         TEXT,
    metric_value        REAL,
    log_level           TEXT,
    trace_id            TEXT,
    span_id             TEXT,
    parent_span_id      TEXT,
    tags                JSONB,
    retention_policy    TEXT NOT NULL DEFAULT 'raw'
        CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')),
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);
CREATE INDEX IF NOT EXISTS service_correlations_service_recency
    ON fenralens.service_correlations (agent_occurrence_id, service_type, updated_at DESC);
CREATE INDEX IF NOT EXISTS service_correlations_type_time
    ON fenralens.service_correlations (correlation_type, "timestamp" DESC);
CREATE INDEX IF NOT EXISTS service_correlations_trace_id
    ON fenralens.service_correlations (trace_id)
    WHERE trace_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS service_correlations_parent_span
    ON fenralens.service_correlations (parent_span_id) WHERE parent_span_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS service_correlations_metric_time
    ON fenralens.service_correlations (metric_name, "timestamp" DESC) WHERE metric_name IS NOT NULL;
COMMENT ON TABLE fenralens.service_correlations IS
    'Service interactions, metric points, trace spans and log lines in one table, told apart by '
    'correlation_type; the metric, span and log columns are meaningful only for their own shape. '
    'parent_span_id is a plain pointer without a foreign key.';

CREATE TABLE IF NOT EXISTS fenralens.scheduled_tasks (
    id                  TEXT PRIMARY KEY,
    name                TEXT NOT NULL,
    goal_description    TEXT NOT NULL,
    status              TEXT NOT NULL
        CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until         TIMESTAMPTZ,
    schedule_cron       TEXT,
    trigger_prompt      TEXT NOT NULL,
    origin_thought_id   TEXT NOT NULL,
    created_at          TIMESTAMPTZ NOT NULL,
    last_triggered_at   TIMESTAMPTZ,
    next_trigger_at     TIMESTAMPTZ,
    deferral_count      INTEGER NOT NULL DEFAULT 0 CHECK (deferral_count >= 0),
    deferral_history    JSONB,
    created_by_agent    TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT scheduled_tasks_origin_thought_fk FOREIGN KEY (origin_thought_id)
        REFERENCES fenralens.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);
-- The scheduler's tick walks only what may still fire.
CREATE INDEX IF NOT EXISTS scheduled_tasks_due
    ON fenralens.scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');
CREATE INDEX IF NOT EXISTS scheduled_tasks_status_occurrence
    ON fenralens.scheduled_tasks (agent_occurrence_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS scheduled_tasks_origin ON fenralens.scheduled_tasks (origin_thought_id);
COMMENT ON TABLE fenralens.scheduled_tasks IS
    'Tasks that fire later or on a schedule, with their deferral history. Status words are upper '
    'case; the finished state is COMPLETE.';

CREATE TABLE IF NOT EXISTS fenralens.deferral_reports (
    message_id       TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL,
    thought_id       TEXT NOT NULL,
    package          JSONB,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    resolved_at      TIMESTAMPTZ,
    resolution_notes TEXT,
    CONSTRAINT deferral_reports_task_fk FOREIGN KEY (task_id)
        REFERENCES fenralens.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT deferral_reports_thought_fk FOREIGN KEY (thought_id)
        REFERENCES fenralens.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS deferral_reports_task ON fenralens.deferral_reports (task_id);
CREATE INDEX IF NOT EXISTS deferral_reports_thought ON fenralens.deferral_reports (thought_id);
CREATE INDEX IF NOT EXISTS deferral_reports_active ON fenralens.deferral_reports (created_at DESC)
    WHERE resolved_at IS NULL;
COMMENT ON TABLE fenralens.deferral_reports IS
    'Deferrals to a wise authority, keyed by the message that carried them; active while '
    'resolved_at is NULL.';

CREATE TABLE IF NOT EXISTS fenralens.feedback_mappings (
    feedback_id       TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type     TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT feedback_mappings_target_thought_fk FOREIGN KEY (target_thought_id)
        REFERENCES fenralens.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON fenralens.feedback_mappings (target_thought_id)
    WHERE target_thought_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON fenralens.feedback_mappings (source_message_id) WHERE source_message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON fenralens.feedback_mappings (feedback_type, created_at DESC) WHERE feedback_type IS NOT NULL;
COMMENT ON TABLE fenralens.feedback_mappings IS
    'Links an inbound feedback message to the thought it resolved against (NULL until one is).';

-- ---- agent records: incidents, locks, ceremonies, continuity, tokens, counters ---------------

CREATE TABLE IF NOT EXISTS fenralens.incident_records (
    incident_id        UUID PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL CONSTRAINT incident_records_severity_check
        CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    correlation_keys   JSONB NOT NULL DEFAULT '[]'::jsonb,
    state              TEXT NOT NULL CONSTRAINT incident_records_state_check
        CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring')),
    first_seen_at      TIMESTAMPTZ NOT NULL,
    last_seen_at       TIMESTAMPTZ NOT NULL,
    resolved_at        TIMESTAMPTZ,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash   TEXT NOT NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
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
CREATE INDEX IF NOT EXISTS incident_open_recent
    ON fenralens.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');
CREATE INDEX IF NOT EXISTS incident_correlation_gin
    ON fenralens.incident_records USING GIN (correlation_keys);
CREATE INDEX IF NOT EXISTS incident_first_seen
    ON fenralens.incident_records (tenant_id, first_seen_at);
CREATE INDEX IF NOT EXISTS incident_records_filename_line
    ON fenralens.incident_records (filename, line_number) WHERE filename IS NOT NULL;
CREATE INDEX IF NOT EXISTS incident_records_source_component
    ON fenralens.incident_records (source_component) WHERE source_component IS NOT NULL;
COMMENT ON TABLE fenralens.incident_records IS
    'Incidents per tenant. Severity admits the syslog ladder and the service-management ladder, '
    'each word stored as written; a report matching an open incident of the same tenant and '
    'category by correlation key raises occurrences and last_seen_at instead of adding a row.';
COMMENT ON COLUMN fenralens.incident_records.incident_type IS
    'Forensics: ERROR, WARNING or EXCEPTION (open text).';
COMMENT ON COLUMN fenralens.incident_records.source_component IS
    'Forensics: the component that raised the incident.';
COMMENT ON COLUMN fenralens.incident_records.handler_name IS
    'Forensics: the handler that processed it.';
COMMENT ON COLUMN fenralens.incident_records.exception_type IS
    'Forensics: the exception class name.';
COMMENT ON COLUMN fenralens.incident_records.stack_trace IS 'Forensics: the stack trace.';
COMMENT ON COLUMN fenralens.incident_records.filename IS 'Forensics: the source file.';
COMMENT ON COLUMN fenralens.incident_records.line_number IS 'Forensics: the source line.';
COMMENT ON COLUMN fenralens.incident_records.function_name IS 'Forensics: the source function.';
COMMENT ON COLUMN fenralens.incident_records.impact IS 'Forensics: the impact (open text).';
COMMENT ON COLUMN fenralens.incident_records.urgency IS 'Forensics: the urgency (open text).';
COMMENT ON COLUMN fenralens.incident_records.detection_method IS
    'Forensics: how the incident was detected.';

CREATE TABLE IF NOT EXISTS fenralens.maintenance_locks (
    lock_key             TEXT PRIMARY KEY,
    locked_by            TEXT,
    locked_at            TIMESTAMPTZ,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata             JSONB
);
CREATE INDEX IF NOT EXISTS maintenance_locks_active ON fenralens.maintenance_locks (locked_at DESC)
    WHERE locked_by IS NOT NULL;
COMMENT ON TABLE fenralens.maintenance_locks IS
    'Named maintenance locks with steal-after-timeout: taking one succeeds only when it is free, '
    'already held by the same holder, or older than its timeout; releasing clears it only for '
    'the holder.';

CREATE TABLE IF NOT EXISTS fenralens.creation_ceremonies (
    ceremony_id            TEXT PRIMARY KEY,
    "timestamp"            TIMESTAMPTZ NOT NULL,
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
CREATE INDEX IF NOT EXISTS creation_ceremonies_new_agent
    ON fenralens.creation_ceremonies (new_agent_id);
CREATE INDEX IF NOT EXISTS creation_ceremonies_creator
    ON fenralens.creation_ceremonies (creator_agent_id, "timestamp" DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_wa
    ON fenralens.creation_ceremonies (wise_authority_id, "timestamp" DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_timeline
    ON fenralens.creation_ceremonies ("timestamp" DESC);
COMMENT ON TABLE fenralens.creation_ceremonies IS
    'Identity-creation history: written once, only ceremony_status moves. new_agent_id is not '
    'unique; a re-creation attempt is a second row.';

-- The preserving graph node may be written after this row in the same transaction.
CREATE TABLE IF NOT EXISTS fenralens.continuity_awareness (
    id                        TEXT PRIMARY KEY,
    agent_id                  TEXT NOT NULL,
    shutdown_timestamp        TIMESTAMPTZ NOT NULL,
    is_terminal               BOOLEAN NOT NULL,
    shutdown_reason           TEXT NOT NULL,
    expected_reactivation     TIMESTAMPTZ,
    initiated_by              TEXT NOT NULL,
    final_thoughts            TEXT NOT NULL,
    unfinished_tasks          JSONB,
    reactivation_instructions TEXT,
    deferred_goals            JSONB,
    preservation_node_id      TEXT NOT NULL,
    preservation_scope        TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count        INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    CONSTRAINT continuity_awareness_preservation_fk
        FOREIGN KEY (preservation_node_id, preservation_scope)
        REFERENCES ruvevavuza.nodes (node_id, scope) DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS continuity_awareness_agent_recent
    ON fenralens.continuity_awareness (agent_id, shutdown_timestamp DESC);
CREATE INDEX IF NOT EXISTS continuity_awareness_active_session
    ON fenralens.continuity_awareness (agent_id, shutdown_timestamp DESC)
    WHERE is_terminal = FALSE;
COMMENT ON TABLE fenralens.continuity_awareness IS
    'The record an agent leaves at each shutdown so the next boot can resume, anchored to the '
    'graph node that preserves its state.';

CREATE TABLE IF NOT EXISTS fenralens.revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TIMESTAMPTZ NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);
COMMENT ON TABLE fenralens.revoked_service_tokens IS
    'Digests of revoked service tokens (not wa_id values), with who revoked them and why.';

CREATE TABLE IF NOT EXISTS fenralens.identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    next_value BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (identity, stream)
);
COMMENT ON TABLE fenralens.identity_sequences IS
    'Monotonic counters per (identity, stream). next_value is the last value issued; an issuer '
    'raises it and returns it in a single insert-or-update statement, so concurrent callers in '
    'any process get distinct, increasing numbers.';

CREATE TABLE IF NOT EXISTS fenralens.occurrence_registry (
    occurrence_id  TEXT PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TIMESTAMPTZ NOT NULL,
    last_heartbeat TIMESTAMPTZ NOT NULL,
    expires_at     TIMESTAMPTZ NOT NULL,
    metadata       JSONB
);
CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live
    ON fenralens.occurrence_registry (identity, expires_at);
COMMENT ON TABLE fenralens.occurrence_registry IS
    'Liveness of agent occurrences: live while expires_at is ahead, so a crashed occurrence ages '
    'out without deregistering.';

-- ---- audit archives and pseudonyms -----------------------------------------------------------

CREATE TABLE IF NOT EXISTS fenralens.audit_archives (
    archive_id    UUID PRIMARY KEY,
    tenant_id     TEXT NOT NULL,
    from_ts       TIMESTAMPTZ NOT NULL,
    to_ts         TIMESTAMPTZ NOT NULL,
    rows_archived BIGINT NOT NULL CHECK (rows_archived >= 0),
    chain_anchor  BYTEA NOT NULL CHECK (octet_length(chain_anchor) = 32),
    archive_bytes BYTEA NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK (from_ts < to_ts)
);
CREATE INDEX IF NOT EXISTS audit_archives_tenant_range
    ON fenralens.audit_archives (tenant_id, from_ts, to_ts);
COMMENT ON TABLE fenralens.audit_archives IS
    'Chain-anchored archives of truncated audit ranges: chain_anchor is the entry_hash of the '
    'last archived entry, which the first live entry after the range holds as its prev_hash.';

-- Stable pseudonyms: one identifier hash yields one pseudonym on every peer. The table lives in
-- schema public, where the consumers that share the database look for it by its bare name.
CREATE TABLE IF NOT EXISTS public.fenralens_pseudonyms (
    original_hash BYTEA PRIMARY KEY,
    pseudonym     TEXT NOT NULL UNIQUE,
    class         TEXT NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS fenralens_pseudonyms_class ON public.fenralens_pseudonyms (class);

-- ---- ledgers and key escrows: working indexes, not signed planes -----------------------------

CREATE TABLE IF NOT EXISTS fenralens.ledger_heads (
    ledger_id           TEXT PRIMARY KEY,
    owner_key_id        TEXT NOT NULL,
    unit                TEXT NOT NULL,
    standard_version    TEXT NOT NULL,
    seq                 BIGINT CONSTRAINT ledger_heads_seq_nonneg CHECK (seq IS NULL OR seq >= 0),
    head_hash           TEXT,
    witness_anchor_ref  TEXT,
    source_envelope_ref TEXT,
    created_at          TIMESTAMPTZ NOT NULL,
    updated_at          TIMESTAMPTZ NOT NULL,
    -- A ledger without a head has neither its number nor its hash.
    CONSTRAINT ledger_heads_head_pairs CHECK ((seq IS NULL) = (head_hash IS NULL)),
    CONSTRAINT ledger_heads_l1_triple UNIQUE (owner_key_id, unit, standard_version)
);
CREATE INDEX IF NOT EXISTS idx_ledger_heads_owner ON fenralens.ledger_heads (owner_key_id);

-- Co-witnessed balance snapshots, immutable once written. The balance is a decimal string: its
-- arithmetic is over 128-bit integers, wider than BIGINT.
CREATE TABLE IF NOT EXISTS fenralens.ledger_checkpoints (
    ledger_id           TEXT NOT NULL REFERENCES fenralens.ledger_heads (ledger_id),
    seq                 BIGINT NOT NULL CONSTRAINT ledger_checkpoints_seq_nonneg CHECK (seq >= 0),
    balance_minor       TEXT NOT NULL,
    witness_refs        JSONB NOT NULL,
    supersedes_ref      TEXT,
    source_envelope_ref TEXT,
    created_at          TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (ledger_id, seq)
);

CREATE TABLE IF NOT EXISTS fenralens.ledger_entry_ranges (
    ledger_id       TEXT NOT NULL REFERENCES fenralens.ledger_heads (ledger_id),
    from_seq        BIGINT NOT NULL
        CONSTRAINT ledger_entry_ranges_from_nonneg CHECK (from_seq >= 0),
    to_seq          BIGINT NOT NULL,
    blob_ref        TEXT NOT NULL,
    head_hash_at_to TEXT NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (ledger_id, from_seq),
    CONSTRAINT ledger_entry_ranges_ordered CHECK (to_seq >= from_seq)
);
CREATE INDEX IF NOT EXISTS idx_ledger_entry_ranges_to
    ON fenralens.ledger_entry_ranges (ledger_id, to_seq);

-- No reference to ledger_heads: a fork may concern a ledger this node never registered, and its
-- evidence must not be refused for that.
CREATE TABLE IF NOT EXISTS fenralens.ledger_fork_evidence (
    evidence_id   TEXT PRIMARY KEY,
    ledger_id     TEXT NOT NULL,
    seq           BIGINT NOT NULL CONSTRAINT ledger_fork_evidence_seq_nonneg CHECK (seq >= 0),
    fork_kind     TEXT NOT NULL CONSTRAINT ledger_fork_evidence_kind
        CHECK (fork_kind IN ('double_head', 'witness_contradiction')),
    evidence_json JSONB NOT NULL,
    detected_at   TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ledger_fork_evidence_ledger
    ON fenralens.ledger_fork_evidence (ledger_id);

-- Custody metadata of an escrowed key; never the key material.
CREATE TABLE IF NOT EXISTS fenralens.key_escrows (
    escrow_id   TEXT PRIMARY KEY,
    key_id      TEXT NOT NULL,
    org_id      TEXT NOT NULL,
    escrow_type TEXT NOT NULL CONSTRAINT key_escrows_type
        CHECK (escrow_type IN ('steward', 'attorney', 'dual_custody')),
    custodian   TEXT NOT NULL,
    status      TEXT NOT NULL CONSTRAINT key_escrows_status
        CHECK (status IN ('active', 'recovered', 'revoked', 'expired')),
    created_at  TIMESTAMPTZ NOT NULL,
    expires_at  TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS idx_key_escrows_org ON fenralens.key_escrows (org_id);
CREATE INDEX IF NOT EXISTS idx_key_escrows_key ON fenralens.key_escrows (key_id);

-- ---- consensus substrate (schema doveverer, created by V011) ---------------------------------
--
-- Every signed row carries the same audit envelope, in this order: signature, signing_key_id,
-- signature_verified, original_content_hash, the steward's scrub columns, pqc_completed_at and
-- persist_row_hash. Rows that can be promoted follow it with is_canonical and canonicalized_at;
-- a promotion attestation is written in the transaction that sets them on its targets.

CREATE TABLE IF NOT EXISTS doveverer.contributions (
    contribution_id                  UUID PRIMARY KEY,
    contribution_type                TEXT NOT NULL CHECK (contribution_type IN (
        'deferral_request', 'deferral_response', 'proposal', 'wa_candidacy',
        'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain                           TEXT NOT NULL,
    language                         TEXT NOT NULL,
    subject_kind                     TEXT NOT NULL,
    author_id                        TEXT NOT NULL,
    payload                          JSONB NOT NULL,
    witness_set                      JSONB,
    submitted_at                     TIMESTAMPTZ NOT NULL,
    signature                        TEXT NOT NULL,
    signing_key_id                   TEXT NOT NULL,
    signature_verified               BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash            BYTEA,
    scrub_signature_classical        TEXT,
    scrub_signature_pqc              TEXT,
    scrub_key_id                     TEXT,
    scrub_timestamp                  TIMESTAMPTZ,
    pqc_completed_at                 TIMESTAMPTZ,
    persist_row_hash                 TEXT NOT NULL,
    is_canonical                     BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at                 TIMESTAMPTZ,
    announcement_priority            TEXT CHECK (announcement_priority IN (
        'informational', 'advisory', 'urgent', 'accord_carrier')),
    announcement_authority_class     TEXT CHECK (announcement_authority_class IN (
        'bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord')),
    media_content_sha256             TEXT CHECK (media_content_sha256 ~ '^[0-9a-f]{64}$'),
    key_grant_recipient_key_id       TEXT,
    takedown_legal_basis             TEXT CHECK (takedown_legal_basis IN (
        'dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip',
        'community_standards', 'perceptual_hash_csam', 'osa_illegal_content',
        'avmsd_age_inappropriate', 'court_order')),
    consent_record_subject_key_id    TEXT,
    consent_record_stance            TEXT CHECK (consent_record_stance IN (
        'granted', 'revoked', 'expired')),
    consent_record_bilateral_pair_id TEXT,
    key_grant_scope_id               TEXT,
    key_grant_epoch                  BIGINT,
    key_grant_scope_kind             TEXT,
    -- Each subject kind's own columns are set exactly for that kind.
    CONSTRAINT contributions_announcement_columns_match_subject_kind CHECK (
        (subject_kind = 'federation_announcement'
         AND announcement_priority IS NOT NULL AND announcement_authority_class IS NOT NULL)
        OR (subject_kind <> 'federation_announcement'
            AND announcement_priority IS NULL AND announcement_authority_class IS NULL)),
    CONSTRAINT contributions_accord_carrier_humanity_accord_only CHECK (
        announcement_priority IS DISTINCT FROM 'accord_carrier'
        OR announcement_authority_class IS NOT DISTINCT FROM 'humanity_accord'),
    CONSTRAINT contributions_humanity_accord_accord_carrier_only CHECK (
        announcement_authority_class IS DISTINCT FROM 'humanity_accord'
        OR announcement_priority IS NOT DISTINCT FROM 'accord_carrier'),
    CONSTRAINT contributions_takedown_columns_match_subject_kind CHECK (
        (subject_kind = 'takedown_notice'
         AND media_content_sha256 IS NOT NULL AND takedown_legal_basis IS NOT NULL)
        OR (subject_kind <> 'takedown_notice' AND takedown_legal_basis IS NULL)),
    -- A key grant is addressed by content or by (scope kind, scope id, epoch), never both.
    CONSTRAINT contributions_key_grant_columns_match_subject_kind CHECK (
        (subject_kind = 'key_grant' AND key_grant_recipient_key_id IS NOT NULL
         AND ((media_content_sha256 IS NOT NULL AND key_grant_scope_kind IS NULL
               AND key_grant_scope_id IS NULL AND key_grant_epoch IS NULL)
              OR (media_content_sha256 IS NULL AND key_grant_scope_kind IS NOT NULL
                  AND key_grant_scope_id IS NOT NULL AND key_grant_epoch IS NOT NULL)))
        OR (subject_kind <> 'key_grant' AND key_grant_recipient_key_id IS NULL
            AND key_grant_scope_kind IS NULL AND key_grant_scope_id IS NULL
            AND key_grant_epoch IS NULL)),
    CONSTRAINT contributions_consent_record_columns_match_subject_kind CHECK (
        (subject_kind = 'consent_record'
         AND consent_record_subject_key_id IS NOT NULL AND consent_record_stance IS NOT NULL)
        OR (subject_kind <> 'consent_record'
            AND consent_record_subject_key_id IS NULL AND consent_record_stance IS NULL))
);
CREATE INDEX IF NOT EXISTS contributions_type ON doveverer.contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON doveverer.contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON doveverer.contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON doveverer.contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical
    ON doveverer.contributions (is_canonical, canonicalized_at) WHERE is_canonical = TRUE;
CREATE INDEX IF NOT EXISTS contributions_announcement_priority
    ON doveverer.contributions (announcement_priority) WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON doveverer.contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_media_content_sha256
    ON doveverer.contributions (media_content_sha256) WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON doveverer.contributions (key_grant_recipient_key_id)
    WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis
    ON doveverer.contributions (takedown_legal_basis) WHERE takedown_legal_basis IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON doveverer.contributions (consent_record_subject_key_id)
    WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_stance
    ON doveverer.contributions (consent_record_stance) WHERE consent_record_stance IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_scope_epoch
    ON doveverer.contributions (key_grant_scope_kind, key_grant_scope_id, key_grant_epoch)
    WHERE key_grant_scope_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS doveverer.votes (
    vote_id                   UUID PRIMARY KEY,
    contribution_id           UUID REFERENCES doveverer.contributions (contribution_id),
    voter_id                  TEXT NOT NULL,
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    cast_at                   TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS votes_contribution ON doveverer.votes (contribution_id)
    WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON doveverer.votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON doveverer.votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON doveverer.votes (cast_at);

-- Derived ledgers; a balance goes negative after slashing.
CREATE TABLE IF NOT EXISTS doveverer.credits_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    subject                  TEXT NOT NULL,
    balance                  DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_update_contribution UUID REFERENCES doveverer.contributions (contribution_id),
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language, subject)
);
CREATE INDEX IF NOT EXISTS credits_contributor ON doveverer.credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON doveverer.credits_ledger (domain, language);

CREATE TABLE IF NOT EXISTS doveverer.expertise_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    expertise                DOUBLE PRECISION NOT NULL DEFAULT 0
        CHECK (expertise BETWEEN 0 AND 1),
    is_active                BOOLEAN NOT NULL DEFAULT FALSE,
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_update_contribution UUID REFERENCES doveverer.contributions (contribution_id),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language)
);
CREATE INDEX IF NOT EXISTS expertise_contributor ON doveverer.expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON doveverer.expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable
    ON doveverer.expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = TRUE;

CREATE TABLE IF NOT EXISTS doveverer.moderation_events (
    moderation_id             UUID PRIMARY KEY,
    target_contributor        TEXT NOT NULL,
    accuser_id                TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    filed_at                  TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS moderation_target ON doveverer.moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON doveverer.moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON doveverer.moderation_events (filed_at);

-- payload: direction, magnitude and rationale of the slashing.
CREATE TABLE IF NOT EXISTS doveverer.slashing_attestations (
    slashing_id               UUID PRIMARY KEY,
    moderation_id             UUID NOT NULL REFERENCES doveverer.moderation_events (moderation_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS slashing_moderation ON doveverer.slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON doveverer.slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON doveverer.slashing_attestations (attested_at);

-- A request is never promoted itself, so it carries no canonical columns.
CREATE TABLE IF NOT EXISTS doveverer.reconsideration_requests (
    request_id                UUID PRIMARY KEY,
    slashing_id               UUID NOT NULL
        REFERENCES doveverer.slashing_attestations (slashing_id),
    requester_id              TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    requested_at              TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS reconsideration_req_slashing
    ON doveverer.reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester
    ON doveverer.reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS doveverer.reconsideration_attestations (
    reconsideration_id        UUID PRIMARY KEY,
    request_id                UUID NOT NULL
        REFERENCES doveverer.reconsideration_requests (request_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS reconsideration_att_request
    ON doveverer.reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator
    ON doveverer.reconsideration_attestations (adjudicator_id);

-- attested_by: the consensus service's base64url Ed25519 public key.
CREATE TABLE IF NOT EXISTS doveverer.promotion_attestations (
    attestation_id            UUID PRIMARY KEY,
    target_kind               TEXT NOT NULL CHECK (target_kind IN (
        'contribution', 'vote', 'moderation_event', 'slashing_attestation',
        'reconsideration_attestation')),
    target_ids                UUID[] NOT NULL,
    attested_by               TEXT NOT NULL,
    aggregate_evidence        JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    created_at                TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind
    ON doveverer.promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by
    ON doveverer.promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at
    ON doveverer.promotion_attestations (attested_at);
CREATE INDEX IF NOT EXISTS promotion_attestations_target_ids_gin
    ON doveverer.promotion_attestations USING GIN (target_ids);

-- One attestation per (announcement, peer). The classical signature covers the attestation's
-- canonical bytes; the post-quantum one covers those bytes followed by the classical signature.
-- An attested announcement cannot be deleted.
CREATE TABLE IF NOT EXISTS doveverer.federation_delivery_attestations (
    announcement_id             UUID NOT NULL
        REFERENCES doveverer.contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BYTEA NOT NULL
        CHECK (octet_length(announcement_canonical_hash) = 32),
    peer_key_id                 TEXT NOT NULL,
    peer_pubkey_ed25519_base64  TEXT NOT NULL,
    received_at                 TIMESTAMPTZ NOT NULL,
    transport_id                TEXT NOT NULL
        CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical         BYTEA NOT NULL CHECK (octet_length(signature_classical) = 64),
    signature_pqc               BYTEA CHECK (octet_length(signature_pqc) = 3309),
    inserted_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature_verified          BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash            TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON doveverer.federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON doveverer.federation_delivery_attestations (received_at);

-- scheduled_eviction_at is the end of the counter-notice window, computed by the caller.
CREATE TABLE IF NOT EXISTS doveverer.scheduled_takedown_actions (
    notice_contribution_id UUID PRIMARY KEY
        REFERENCES doveverer.contributions (contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at  TIMESTAMPTZ NOT NULL,
    status                 TEXT NOT NULL
        CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending
    ON doveverer.scheduled_takedown_actions (scheduled_eviction_at) WHERE status = 'pending';

-- The watchers go with the contribution they watch.
CREATE TABLE IF NOT EXISTS fenralens.doveverer_consent_sla_watch (
    target_contribution_id UUID NOT NULL
        REFERENCES doveverer.contributions (contribution_id) ON DELETE CASCADE,
    subject_key_id         TEXT NOT NULL,
    revocation_at          TIMESTAMPTZ NOT NULL,
    deadline_at            TIMESTAMPTZ NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);
CREATE INDEX IF NOT EXISTS idx_consent_sla_watch_pending
    ON fenralens.doveverer_consent_sla_watch (deadline_at) WHERE status = 'pending';

CREATE TABLE IF NOT EXISTS fenralens.doveverer_revocation_promotion_watch (
    revocation_contribution_id UUID PRIMARY KEY
        REFERENCES doveverer.contributions (contribution_id) ON DELETE CASCADE,
    admitted_at                TIMESTAMPTZ NOT NULL,
    promotion_deadline_at      TIMESTAMPTZ NOT NULL,
    status                     TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at                TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_revocation_promotion_watch_pending
    ON fenralens.doveverer_revocation_promotion_watch (promotion_deadline_at)
    WHERE status = 'pending';
