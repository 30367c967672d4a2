-- The same tombstone for accord-conferred roles other than canonical, one row per role of a key.
-- authority_decision_digest is the proposal digest of the authorising accord decision.

CREATE TABLE federation_role_withdrawals (
    role TEXT NOT NULL,
    key_id TEXT NOT NULL,
    withdrawn_at TEXT NOT NULL,
    authority_decision_digest TEXT NOT NULL,
    superseded_by TEXT,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (role, key_id)
);
