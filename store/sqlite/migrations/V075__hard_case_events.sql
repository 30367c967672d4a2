-- Hard cases the store emits (a missed consent deletion deadline, an overdue revocation
-- promotion, ...).
--
-- kind is open vocabulary. The emitter derives event_id from kind, target and window, so a
-- repeated scan stores nothing twice. detail is JSON context.

CREATE TABLE hard_case_events (
    event_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    target_key_id TEXT,
    subject_key_id TEXT,
    detail TEXT NOT NULL DEFAULT '{}',
    emitted_at TEXT NOT NULL
);

CREATE INDEX hard_case_events_by_target ON hard_case_events (target_key_id);
CREATE INDEX hard_case_events_by_kind_time ON hard_case_events (kind, emitted_at);
