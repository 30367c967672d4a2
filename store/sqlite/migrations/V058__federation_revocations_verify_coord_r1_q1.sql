-- The cross-region observation book of a revocation: the first instant each region saw it, and
-- when two of the three regions were reached. quorum_weight counts the regions that observed it;
-- quorum_reached_at is set when it first reaches 2. Writers set updated_at on every write.

CREATE TABLE federation_revocation_quorum_state (
    revocation_id TEXT PRIMARY KEY
        REFERENCES federation_revocations(revocation_id) ON DELETE CASCADE,
    us_observed_at TEXT,
    eu_observed_at TEXT,
    apac_observed_at TEXT,
    quorum_reached_at TEXT,
    quorum_weight INTEGER NOT NULL DEFAULT 1 CHECK (quorum_weight BETWEEN 1 AND 3),
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX federation_revocation_quorum_state_pending
    ON federation_revocation_quorum_state (revocation_id, quorum_weight);
CREATE INDEX federation_revocation_quorum_state_committed
    ON federation_revocation_quorum_state (quorum_reached_at DESC)
    WHERE quorum_reached_at IS NOT NULL;
