-- The trust-hierarchy and role columns of federation_keys are part of its shape from the start.
--
-- Signed detection events that an edge detector raised about a known key.

CREATE TABLE edge_detection_events (
    detection_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    detector_kind TEXT NOT NULL,
    subject_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    observed_at TEXT NOT NULL,
    evidence TEXT NOT NULL,
    severity TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX edge_detection_events_kind_severity
    ON edge_detection_events (detector_kind, severity);
CREATE INDEX edge_detection_events_subject ON edge_detection_events (subject_key_id);
CREATE INDEX edge_detection_events_tenant_observed
    ON edge_detection_events (tenant_id, observed_at DESC);
