-- Cross-region bookkeeping about one revocation, kept apart from the revocation row so that the
-- row's signed bytes and hash do not change when another region acknowledges it. The observed
-- region of a revocation itself is a column of fenralens.federation_revocations (V004).

CREATE TABLE IF NOT EXISTS fenralens.federation_revocation_quorum_state (
    revocation_id TEXT PRIMARY KEY,
    us_observed_at TIMESTAMPTZ,
    eu_observed_at TIMESTAMPTZ,
    apac_observed_at TIMESTAMPTZ,
    quorum_reached_at TIMESTAMPTZ,
    quorum_weight SMALLINT NOT NULL DEFAULT 1 CHECK (quorum_weight BETWEEN 1 AND 3),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT federation_revocation_quorum_state_revocation_id_fkey FOREIGN KEY (revocation_id)
        REFERENCES fenralens.federation_revocations (revocation_id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_committed
    ON fenralens.federation_revocation_quorum_state (quorum_reached_at DESC)
    WHERE quorum_reached_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_pending
    ON fenralens.federation_revocation_quorum_state (revocation_id, quorum_weight);
