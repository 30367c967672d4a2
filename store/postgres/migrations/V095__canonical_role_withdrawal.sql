-- Tombstones of the canonical role: once an accord decision withdraws or supersedes a key's
-- canonical role it stays withdrawn, even when a replicated key record would confer it again.
-- superseded_by names the successor for a supersede and is NULL for a plain withdrawal; the
-- authority digest is the proposal digest of the authorising decision, kept for audit.

CREATE TABLE IF NOT EXISTS fenralens.canonical_role_withdrawal (
    key_id TEXT PRIMARY KEY,
    withdrawn_at TIMESTAMPTZ NOT NULL,
    authority_decision_digest TEXT NOT NULL,
    superseded_by TEXT,
    persist_row_hash TEXT NOT NULL
);
