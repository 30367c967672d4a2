-- Tickets: units of work filed against an SOP, one row per ticket_id, in schema fenralens
-- (created by V001).

CREATE TABLE IF NOT EXISTS fenralens.tickets (
    ticket_id           TEXT PRIMARY KEY,
    sop                 TEXT NOT NULL,
    ticket_type         TEXT NOT NULL,
    status              TEXT NOT NULL CONSTRAINT tickets_status_check CHECK (status IN (
        'proposed', 'pending', 'assigned', 'in_progress', 'blocked', 'deferred', 'completed',
        'cancelled', 'failed')),
    priority            INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email               TEXT NOT NULL,
    user_identifier     TEXT,
    submitted_at        TIMESTAMPTZ NOT NULL,
    deadline            TIMESTAMPTZ,
    last_updated        TIMESTAMPTZ NOT NULL,
    completed_at        TIMESTAMPTZ,
    metadata            JSONB NOT NULL DEFAULT '{}'::JSONB,
    notes               TEXT,
    automated           BOOLEAN NOT NULL DEFAULT FALSE,
    correlation_id      TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at          TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON fenralens.tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_email_recency ON fenralens.tickets (email, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_due_deadline ON fenralens.tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX IF NOT EXISTS tickets_correlation ON fenralens.tickets (correlation_id)
    WHERE correlation_id IS NOT NULL;
