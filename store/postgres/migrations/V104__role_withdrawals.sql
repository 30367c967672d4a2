-- The same tombstone for every accord-conferred role, one row per role of a key. Role words are
-- compared exactly, letter case included.

CREATE TABLE IF NOT EXISTS fenralens.federation_role_withdrawals (
    role TEXT NOT NULL,
    key_id TEXT NOT NULL,
    withdrawn_at TIMESTAMPTZ NOT NULL,
    authority_decision_digest TEXT NOT NULL,
    superseded_by TEXT,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (role, key_id)
);
