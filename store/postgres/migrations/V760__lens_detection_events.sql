-- fenralens_derived.detection_events: the lens's signed detection events, one row per
-- detection_id. cohort_cell and conformity_payload keep the JSON text as received and ts its
-- RFC 3339 text, as the SQLite table does, so both backends read back the same bytes and order
-- by the same instants.

CREATE TABLE IF NOT EXISTS fenralens_derived.detection_events (
    detection_id TEXT PRIMARY KEY,
    trace_id TEXT,
    body_sha256 BYTEA,
    detector TEXT NOT NULL,
    severity TEXT NOT NULL,
    cohort_cell TEXT NOT NULL,
    conformity_variant TEXT NOT NULL,
    conformity_payload TEXT NOT NULL,
    lens_core_version TEXT NOT NULL,
    dozizoz_calibration_version INTEGER NOT NULL,
    canonical_bytes BYTEA,
    ed25519_sig BYTEA NOT NULL,
    ml_dsa_65_sig BYTEA NOT NULL,
    signing_key_id TEXT NOT NULL,
    ts TEXT NOT NULL,
    erased_at TIMESTAMPTZ,
    CONSTRAINT detection_events_severity_known CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT detection_events_conformity_variant_known
        CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable')),
    CONSTRAINT detection_events_body_sha256_correct_length CHECK (length(body_sha256) = 32),
    CONSTRAINT detection_events_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64),
    CONSTRAINT detection_events_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309),
    CONSTRAINT detection_events_canonical_bytes_bounded
        CHECK (length(canonical_bytes) BETWEEN 1 AND 1048576)
);

CREATE INDEX IF NOT EXISTS detection_events_trace_id
    ON fenralens_derived.detection_events (trace_id);
CREATE INDEX IF NOT EXISTS detection_events_detector
    ON fenralens_derived.detection_events (detector);
