-- The tables derived from the trace corpus after ingest that no earlier version created on this
-- store: the hourly scoring-factor rollup with its refresh watermark, the lens's signed
-- calibration bundles and the edge's detector signals about suspect keys.
--
-- The rollup is an ordinary table on every server: the refresh upsert that the batch read drives
-- keeps it current, never a database job. It stores numerators and denominators, never a rate,
-- so a caller's window is summed over whole buckets and divided once. self and family rows are
-- never folded in. The unique key coalesces its grouping values, so a NULL grouping value is one
-- key, not many; the refresh upsert names the same five expressions as its conflict target.

CREATE TABLE IF NOT EXISTS fenralens.trace_events_factor_rollup_1h (
    bucket_start TIMESTAMPTZ NOT NULL,
    agent_id_hash TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT,
    cohort_target_id TEXT,
    trace_count BIGINT NOT NULL DEFAULT 0,
    csdma_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    csdma_n BIGINT NOT NULL DEFAULT 0,
    k_eff_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    k_eff_n BIGINT NOT NULL DEFAULT 0,
    correlation_risk_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    correlation_risk_n BIGINT NOT NULL DEFAULT 0,
    override_trace_count BIGINT NOT NULL DEFAULT 0,
    fragility_trace_count BIGINT NOT NULL DEFAULT 0,
    conscience_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    entropy_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    coherence_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_seq_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_sig_trace_count BIGINT NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key
    ON fenralens.trace_events_factor_rollup_1h (
        bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''),
        COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, ''));
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON fenralens.trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

-- One row, keyed by the constant true: the highest ts already folded in, NULL before the first
-- refresh.
CREATE TABLE IF NOT EXISTS fenralens.trace_events_factor_rollup_meta (
    id BOOLEAN PRIMARY KEY DEFAULT TRUE,
    last_refreshed_ts TIMESTAMPTZ,
    CONSTRAINT trace_events_factor_rollup_meta_singleton CHECK (id)
);
INSERT INTO fenralens.trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (TRUE, NULL)
    ON CONFLICT (id) DO NOTHING;

-- One signed row per calibration; old bundles stay for re-scoring and audit. A new bundle clears
-- is_current on the current row and is inserted in one transaction; the partial unique index
-- makes two current bundles impossible.
CREATE TABLE IF NOT EXISTS fenralens_derived.calibration_bundles (
    dozizoz_calibration_version INTEGER PRIMARY KEY,
    projection_version TEXT NOT NULL,
    calibrated_at TIMESTAMPTZ NOT NULL,
    calibration_corpus_sha256 TEXT NOT NULL,
    calibration_corpus_n INTEGER NOT NULL,
    sample_size_gate INTEGER NOT NULL,
    manifold_threshold_global REAL NOT NULL,
    projection_metadata JSONB NOT NULL,
    cohort_centroids JSONB NOT NULL,
    is_current BOOLEAN NOT NULL DEFAULT FALSE,
    canonical_bytes BYTEA NOT NULL,
    ed25519_sig BYTEA NOT NULL,
    ml_dsa_65_sig BYTEA NOT NULL,
    signing_key_id TEXT NOT NULL,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT calibration_bundles_corpus_n_positive CHECK (calibration_corpus_n > 0),
    CONSTRAINT calibration_bundles_sample_size_gate_positive CHECK (sample_size_gate > 0),
    CONSTRAINT calibration_bundles_manifold_threshold_positive
        CHECK (manifold_threshold_global > 0.0),
    CONSTRAINT calibration_bundles_canonical_bytes_bounded
        CHECK (length(canonical_bytes) BETWEEN 1 AND 8388608),
    CONSTRAINT calibration_bundles_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64),
    CONSTRAINT calibration_bundles_ml_dsa_65_sig_correct_length
        CHECK (length(ml_dsa_65_sig) = 3309)
);

CREATE UNIQUE INDEX IF NOT EXISTS calibration_bundles_one_current
    ON fenralens_derived.calibration_bundles (is_current) WHERE is_current = TRUE;
CREATE INDEX IF NOT EXISTS calibration_bundles_projection_version
    ON fenralens_derived.calibration_bundles (projection_version, dozizoz_calibration_version DESC);

-- Detector signals the edge raises about a suspect key (the subject, never the detector), each
-- inserted once under its id. A signal about a key this node does not hold is refused by the
-- foreign key. Its severity words differ from those of the lens's detection events.
CREATE TABLE IF NOT EXISTS fenralens.edge_detection_events (
    detection_id UUID PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    detector_kind TEXT NOT NULL,
    subject_key_id TEXT NOT NULL REFERENCES fenralens.federation_keys (key_id),
    observed_at TIMESTAMPTZ NOT NULL,
    evidence JSONB NOT NULL,
    severity TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL,
    CONSTRAINT edge_detection_events_detector_kind_known CHECK (detector_kind IN (
        'unconsented_external_probe', 'excessive_recursion', 'consent_gate_leak')),
    CONSTRAINT edge_detection_events_severity_known CHECK (severity IN ('info', 'warn', 'block'))
);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON fenralens.edge_detection_events (tenant_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON fenralens.edge_detection_events (subject_key_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_kind_severity
    ON fenralens.edge_detection_events (detector_kind, severity);
