-- Tombstones of the canonical role: once an accord decision withdraws or supersedes a key's
-- canonical role it stays withdrawn, even when a replicated record would confer it again.
-- superseded_by names the successor for a supersede and is NULL for a plain withdrawal.

CREATE TABLE canonical_role_withdrawal (
    key_id TEXT PRIMARY KEY,
    withdrawn_at TEXT NOT NULL,
    authority_decision_digest TEXT NOT NULL,
    superseded_by TEXT,
    persist_row_hash TEXT NOT NULL
);
