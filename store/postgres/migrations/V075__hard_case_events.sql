-- Hard cases the store records (a membership change, a missed consent deletion deadline, ...).
--
-- kind is open vocabulary. The emitter derives event_id from kind, target and window, so a
-- repeated event stores nothing twice. detail is JSON context.

CREATE TABLE IF NOT EXISTS fenralens.hard_case_events (
    event_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    target_key_id TEXT,
    subject_key_id TEXT,
    detail JSONB NOT NULL DEFAULT '{}',
    emitted_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS hard_case_events_by_target
    ON fenralens.hard_case_events (target_key_id);
CREATE INDEX IF NOT EXISTS hard_case_events_by_kind_time
    ON fenralens.hard_case_events (kind, emitted_at);
