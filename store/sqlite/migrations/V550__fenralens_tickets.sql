-- Tickets: units of work filed against an SOP, one row per ticket_id. The ticket store writes
-- every instant as RFC 3339 UTC text with six fractional digits and "Z", so text order is time
-- order for the listings' bounds and their newest-first order; created_at's default (SQLite's
-- "date time" form, read as UTC) only fills rows written by other programs.

CREATE TABLE fenralens_tickets (
    ticket_id           TEXT PRIMARY KEY,
    sop                 TEXT NOT NULL,
    ticket_type         TEXT NOT NULL,
    status              TEXT NOT NULL CHECK (status IN ('proposed', 'pending', 'assigned',
        'in_progress', 'blocked', 'deferred', 'completed', 'cancelled', 'failed')),
    priority            INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email               TEXT NOT NULL,
    user_identifier     TEXT,
    submitted_at        TEXT NOT NULL,
    deadline            TEXT,
    last_updated        TEXT NOT NULL,
    completed_at        TEXT,
    metadata            TEXT NOT NULL DEFAULT '{}',
    notes               TEXT,
    automated           INTEGER NOT NULL DEFAULT 0 CHECK (automated IN (0, 1)),
    correlation_id      TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at          TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX tickets_sop_status_recency
    ON fenralens_tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX tickets_email_recency ON fenralens_tickets (email, last_updated DESC);
CREATE INDEX tickets_due_deadline ON fenralens_tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX tickets_correlation ON fenralens_tickets (correlation_id)
    WHERE correlation_id IS NOT NULL;
